# SPDX-License-Identifier: Apache-2.0
# Frames: codes low byte first, one read one request, a read of one byte dropped, bytes after a
# zero byte ignored, reply texts "#" and one compact JSON object with string members.
import json

import pytest

SECTION = "Frames"

TEXT_REPORTS = (1711, 1801, 1901, 2001, 2101, 2201, 3001)


def test_codes_go_low_byte_first(device):
    assert device.raw(b"\xe9\x03") == b"\xea\x03"


def test_a_read_of_one_byte_is_dropped(device):
    assert device.raw(b"\xe9") == b""
    assert device.request(1001).code == 1002


def test_bytes_after_a_zero_byte_do_not_count(device):
    assert device.raw(b"\xe9\x03\x00\xe9\x03garbage") == b"\xea\x03"


@pytest.mark.parametrize("code", TEXT_REPORTS)
def test_reply_text_is_one_compact_json_object_of_strings(device, code):
    reply = device.request(code)
    if reply.code != code + 1:
        pytest.skip("answered %d (the failure code): no text to check" % reply.code)
    assert reply.text.startswith("#"), reply.text
    body = json.loads(reply.text[1:])
    assert isinstance(body, dict) and body, reply.text
    assert all(isinstance(v, str) for v in body.values()), reply.text
    assert json.dumps(body, separators=(",", ":"), ensure_ascii=False) == reply.text[1:]


@pytest.mark.section("1201 — update; 1202, 1203 — the start-up report")
def test_only_the_start_up_report_comes_unasked(device):
    # The suite's port was opened without a flush: a report waiting from the last start is
    # read, not lost; anything else unasked is a fault.
    assert device.unexpected() == []
