# SPDX-License-Identifier: Apache-2.0
# Sizes: requests at most 255 bytes; the longest reply, 3202 after a 255-byte pairing whose key is
# backslashes and a 255-byte 3301.
import json

import pytest

import tethy

SECTION = "Sizes"


def longest_pairing():
    # Each backslash of the key is two bytes in the request's JSON and eight in the reply's:
    # the fewest other bytes make the longest reply. Without target_addr the pairing fails,
    # but its lines are stored all the same.
    members = {"essid": "e", "wifisec": "wpa3mix", "psk": ""}
    base = 2 + len(tethy.make_payload(members))
    members["psk"] = "\\" * ((tethy.MAX_REQUEST_BYTES - base) // 2)
    return members


@pytest.mark.destructive
def test_longest_reply_after_a_full_pairing_and_auto_present(device, pairing):
    members = longest_pairing()
    assert 2 + len(tethy.make_payload(members)) in (254, 255)
    assert device.request(1101, members).code == 1103
    reply = device.request(3201)
    assert reply.members["WIFIPWD"] == members["psk"] * 4
    first = 2 + len(reply.text.encode())
    # A 3301 of 255 bytes: its auto_present fills the rest.
    room = tethy.MAX_REQUEST_BYTES - 2 - len(tethy.make_payload({"auto_present": ""}))
    assert device.request(3301, {"auto_present": "a" * room}).code == 3302
    reply = device.request(3201)
    second = 2 + len(reply.text.encode())
    assert reply.members["AUTO_PRESENTING"] == "a" * room
    assert json.loads(reply.text[1:])
    print("3202: %d bytes, %d with a %d-character auto_present" % (first, second, room))
    assert (first, second, room) == (892, 1146, 233)
