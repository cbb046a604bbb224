# SPDX-License-Identifier: Apache-2.0
# The command table and the commands: every code answers with a code of its row; the reports
# with a text, the pair data, the settings that can be read back.
import re
import time

import pytest

import tethy

from .conftest import TEST_PAIRING

SECTION = "Command table"

# Requests that change nothing stored and leave the link as it is.
READ_ONLY = (1001, 1401, 1711, 1801, 1901, 2001, 2101, 2201, 2401, 3001, 3201)


@pytest.mark.parametrize("code", READ_ONLY)
def test_every_read_only_code_answers_from_its_row(device, code):
    reply = device.request(code)
    assert reply.code in tethy._tethy.replies_to(code), reply


@pytest.mark.section("1001 — alive")
def test_alive_answers_at_once(device):
    start = time.monotonic()
    assert device.request(1001).code == 1002
    assert time.monotonic() - start < 1.0


# The member each report carries and what its value must look like.
REPORTS = {
    1711: ("usb_adb", r"true|false"),
    1801: ("RK_VERSION", r".+"),
    1901: ("RK_MODEL", r".+"),
    2001: ("MAC_ADDR", r"|([0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}"),
    2101: ("SerialNum", r".*"),
    2201: ("LT7911_VER", r"[^\n]{0,11}|[^\n]{0,10}\n"),
    3001: ("UARTCMD_VER", r"v1\.11"),
}


@pytest.mark.section("Reports with a text: 1711, 1801, 1901, 2001, 2101, 2201, 3001")
@pytest.mark.parametrize("code", sorted(REPORTS))
def test_report_has_its_one_member(device, code):
    name, pattern = REPORTS[code]
    reply = device.request(code)
    if code in (1801, 1901) and reply.code == code + 2:
        return  # no such line in /etc/version: a failure the document allows
    assert reply.code == code + 1, reply
    assert list(reply.members) == [name], reply.text
    assert re.fullmatch(pattern, reply.members[name]), reply.text


PAIR_MEMBERS = ("WIFISSID", "WIFISEC", "KEYMGMT", "WIFIPWD", "TARGETADDR", "AUTO_PRESENTING")


@pytest.mark.section("3201 — pairing data")
def test_pair_data_members_in_order_and_non_empty(device):
    reply = device.request(3201)
    if reply.code == 3203:
        assert reply.text == ""
        return
    assert reply.code == 3202, reply
    names = list(reply.members)
    assert "WIFISSID" in names, reply.text
    assert names == [n for n in PAIR_MEMBERS if n in names], reply.text
    assert all(reply.members.values()), reply.text


@pytest.mark.destructive
@pytest.mark.section("1101 — pairing")
def test_pairing_is_stored_and_read_back(device, pairing):
    start = time.monotonic()
    reply = device.request(1101, dict(TEST_PAIRING, auto_present="0"))
    assert reply.code == 1102
    assert time.monotonic() - start >= 2.9, "the pairing answered before its 3 s pause"
    assert device.request(3201).members == {
        "WIFISSID": TEST_PAIRING["essid"], "WIFISEC": TEST_PAIRING["wifisec"],
        "WIFIPWD": TEST_PAIRING["psk"], "TARGETADDR": TEST_PAIRING["target_addr"],
        "AUTO_PRESENTING": "0"}


@pytest.mark.destructive
@pytest.mark.section("1101 — pairing")
@pytest.mark.parametrize("payload", [
    pytest.param(b"", id="no payload"),
    pytest.param(b'{"essid":"x","wifisec":"none","target_addr":"t"}', id="no hash"),
    pytest.param(b'#{"essid":#not json', id="broken JSON"),
])
def test_pairing_without_a_piece_fails_and_keeps_the_file(device, pairing, payload):
    before = device.request(3201)
    assert device.request(1101, payload).code == 1103
    after = device.request(3201)
    assert (after.code, after.text) == (before.code, before.text)


@pytest.mark.destructive
@pytest.mark.section("1101 — pairing")
def test_failed_pairing_still_rewrites_the_file(device, pairing):
    assert device.request(1101, TEST_PAIRING).code == 1102
    failed = dict(TEST_PAIRING, essid="failed-attempt")
    del failed["target_addr"]
    assert device.request(1101, failed).code == 1103
    # The failed attempt's lines are what is stored now.
    assert device.request(3201).members.get("WIFISSID") == "failed-attempt"


@pytest.mark.destructive
@pytest.mark.section("1101 — pairing")
def test_a_piece_that_is_no_object_empties_the_file(device, pairing):
    assert device.request(1101, TEST_PAIRING).code == 1102
    assert device.request(1101, b'#"x"').code == 1103
    assert device.request(3201).code == 3203


@pytest.mark.destructive
@pytest.mark.section("1101 — pairing")
def test_hash_inside_a_value_is_joined_back(device, pairing):
    raw = b'#{"essid":"a#b","wifisec":"none","target_addr":"t#1"}'
    assert device.request(1101, raw).code == 1102
    members = device.request(3201).members
    assert (members["WIFISSID"], members["KEYMGMT"], members["TARGETADDR"]) == ("a#b", "NONE", "t#1")


def auto_present_after(device, payload):
    """3301's reply to `payload` after the setting was "0", and the value 3201 then shows."""
    if device.request(3201).code != 3202:
        assert device.request(1101, TEST_PAIRING).code == 1102
    assert device.request(3301, {"auto_present": "0"}).code == 3302
    reply = device.request(3301, payload).code
    return reply, device.request(3201).members.get("AUTO_PRESENTING")


@pytest.mark.destructive
@pytest.mark.section("3301 — auto-present")
@pytest.mark.parametrize("payload,reply,stored", [
    pytest.param({"auto_present": "1"}, 3302, "1", id="a string"),
    pytest.param(b'{"auto_present":"1"}', 3303, "0", id="no hash"),
    pytest.param(b'#{"auto_present":1}', 3302, None, id="a number clears it"),
    pytest.param(b'#{"other":"1"}', 3302, None, id="no such key clears it"),
])
def test_auto_present_stored_as_given(device, pairing, payload, reply, stored):
    assert auto_present_after(device, payload) == (reply, stored)


# The payload rules, shown with the one setting that can be read back.
@pytest.mark.destructive
@pytest.mark.section("Payloads")
@pytest.mark.parametrize("payload,stored", [
    pytest.param(b'#{"auto_present":"a\\u0023b"}', "a#b", id="escaped hash decoded"),
    pytest.param(b'#{"auto_present":"a#b"}', None, id="hash inside a string splits it"),
    pytest.param(b'#{"auto_present":"a\\nb"}', "ab", id="line feeds removed"),
    pytest.param(b'#{"auto_present":"x","auto_present":"y"}', "x", id="first of a name counts"),
    pytest.param(b'#{"Auto_Present":"x"}', None, id="names are case sensitive"),
    pytest.param(b'#{"auto_present":null}', None, id="null counts as absent"),
    pytest.param(b'#{broken#{"auto_present":"z"}', "z", id="a piece that does not parse is skipped"),
    pytest.param(b'#  {"auto_present":"w"}  ', "w", id="white space around a piece"),
])
def test_payload_rules(device, pairing, payload, stored):
    assert auto_present_after(device, payload) == (3302, stored)


@pytest.mark.destructive
@pytest.mark.section("2111 — set the serial number")
@pytest.mark.parametrize("payload,reply", [
    pytest.param(b'#{"SerialNum":"SN0042"}', 2112, id="a string"),
    pytest.param(b'{"SerialNum":"SN0042"}', 2113, id="no hash"),
    pytest.param(b'#{"SerialNum":""}', 2113, id="empty"),
    pytest.param(b'#{"SerialNum":"SN0042"}#{"SerialNum":""}', 2113, id="a later empty piece"),
    pytest.param(b'#{"SerialNum":"\\n"}', 2113, id="only a line feed"),
])
def test_set_serial_number(device, payload, reply):
    # Vendor storage cannot be read over the link: the serial number is not put back.
    assert device.request(2111, payload).code == reply


@pytest.mark.destructive
@pytest.mark.section("2901, 3101 — LED updating, LED update fail")
@pytest.mark.parametrize("code", [2901, 3101])
def test_led_requests_answered(device, code):
    assert device.request(code).code == code + 1


@pytest.mark.destructive
@pytest.mark.section("1211, 1221, 1231 — update failure reports")
@pytest.mark.parametrize("code", [1211, 1221, 1231])
def test_update_failure_reports_get_no_reply(device, code):
    reply = device.request(code)
    assert reply.confirmed and reply.code == 0


@pytest.mark.destructive
@pytest.mark.section("2801 — DisplayPort check")
def test_dp_check_answers_one_of_three(device):
    # Stops the main application when DP is seen; nothing here can restart it.
    assert device.request(2801, timeout=20).code in (2802, 2803, 2804)
