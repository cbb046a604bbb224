# SPDX-License-Identifier: Apache-2.0
# The old protocol: bare JSON text, each object followed by "#", answered with bare tagged texts.
import pytest

SECTION = "The old protocol"


def test_text_without_a_hash_is_ignored(device):
    assert device.raw(b'{"sync":"true"}', timeout=0.5) == b""
    assert device.request(1001).code == 1002


@pytest.mark.destructive
def test_pairing_answers_a_tagged_text(device, pairing):
    text = b'{"essid":"tethy-conformance","wifisec":"none","target_addr":"10.0.0.9"}#'
    assert device.raw(text, timeout=8.0) == b"pair,pair_success"
    assert device.request(3201).members["KEYMGMT"] == "NONE"


@pytest.mark.destructive
def test_pairing_without_target_fails(device, pairing):
    text = b'{"essid":"tethy-conformance","wifisec":"none"}#'
    assert device.raw(text, timeout=8.0) == b"pair,pair_fail"


@pytest.mark.destructive
def test_hash_inside_a_string_breaks_the_object(device, pairing):
    text = b'{"essid":"lab-net","wifisec":"none","psk":"a#b","target_addr":"192.168.10.2"}#'
    assert device.raw(text, timeout=4.5) == b""
    assert device.request(1001).code == 1002


@pytest.mark.destructive
@pytest.mark.parametrize("text", [b'{"sync":"true"}#', b'{"sync":"","reboot":5,"update":"no"}#'])
def test_requests_without_reply(device, text):
    assert device.raw(text, timeout=0.5) == b""
    assert device.request(1001).code == 1002
