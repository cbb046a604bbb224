# SPDX-License-Identifier: Apache-2.0
# Limits a peer must respect: one write per request and nothing before its reply, at most 255
# bytes, the gap after a request without reply.
import time

import pytest

SECTION = "Limits a peer must respect"


def test_two_requests_in_one_write_are_one_request(device):
    assert device.raw(b"\xe9\x03\xe9\x03") == b"\xea\x03"
    assert device.silent(0.3)


def test_requests_apart_are_answered_each(device):
    for _ in range(2):
        assert device.raw(b"\xe9\x03") == b"\xea\x03"
        time.sleep(0.2)  # the gap the document asks for


def test_a_request_of_255_bytes_is_taken_whole(device):
    assert device.raw(b"\xe9\x03" + b"x" * 253) == b"\xea\x03"
    assert device.silent(0.3)


def test_a_request_of_256_bytes_is_refused_before_sending(device):
    with pytest.raises(ValueError):
        device.request(1001, b"x" * 254)
    assert device.silent(0.3)


@pytest.mark.destructive
def test_writes_during_a_pause_are_read_as_one_request(device, pairing):
    # A pairing pauses 3 s: the two keep-alives sent meanwhile reach the device in one read,
    # the second as the first one's payload, so one 1002 comes.
    assert device.raw(b"\x4d\x04" + pairing.payload(), timeout=0.5) == b""
    assert device.raw(b"\xe9\x03", timeout=0.05) == b""
    time.sleep(0.2)
    assert device.raw(b"\xe9\x03", timeout=8.0) == b"\x4e\x04\xea\x03"
    assert device.silent(0.5)
