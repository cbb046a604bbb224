# SPDX-License-Identifier: Apache-2.0
# Commands that close the link, restart or reboot, and the link's return: USB functions with the
# link back, the reboot, the update across its reboot with the 1202/1203 report.
import time

import pytest

SECTION = "Commands that pause, close the link, restart or reboot"

# How long the device may take to come back: a gadget restart, a whole reboot.
BACK_AFTER_GADGET = 60
BACK_AFTER_REBOOT = 600


@pytest.fixture(scope="module")
def adb_found(device):
    return device.request(1711).members["usb_adb"]


def usb(device, code, members):
    reply = device.request(code, members)
    assert reply.code == code + 1, reply
    # The second after the reply goes to the port that is about to close.
    time.sleep(1.5)
    device.reopen(BACK_AFTER_GADGET)


@pytest.mark.destructive
@pytest.mark.section("Recovery of the link")
def test_1701_link_comes_back_to_the_same_daemon(device, adb_found):
    usb(device, 1701, {"usb_adb": "true"})
    assert device.request(1711).members == {"usb_adb": "true"}


@pytest.mark.destructive
@pytest.mark.section("1501, 1601, 1701 — USB gadget functions")
def test_mass_storage_takes_adb_off_the_live_gadget(device, adb_found):
    usb(device, 1701, {"usb_ums": "true"})
    assert device.request(1711).members == {"usb_adb": "false"}
    usb(device, 1701, {"usb_adb": "true", "usb_ums": "false"})
    assert device.request(1711).members == {"usb_adb": "true"}


@pytest.mark.destructive
@pytest.mark.section("1501, 1601, 1701 — USB gadget functions")
def test_1501_1601_restart_and_answer(device, adb_found):
    usb(device, 1501, {"usb_adb": adb_found})
    usb(device, 1601, {"usb_ums": "false"})
    assert device.request(1711).members == {"usb_adb": adb_found}


@pytest.mark.destructive
@pytest.mark.section("1501, 1601, 1701 — USB gadget functions")
@pytest.mark.parametrize("payload", [b'#{"usb_adb":"maybe"}', b'{"usb_adb":"true"}', b""])
def test_no_usable_value_fails(device, payload):
    assert device.request(1501, payload).code == 1503


@pytest.mark.destructive
@pytest.mark.board
@pytest.mark.section("1501, 1601, 1701 — USB gadget functions")
def test_adb_setting_survives_a_reboot(device, adb_found):
    usb(device, 1701, {"usb_adb": adb_found})
    reboot(device)
    assert device.request(1711).members == {"usb_adb": adb_found}


def reboot(device):
    assert device.request(1301).code == 1302
    # A 1002 shortly after 1302 proves nothing: the old daemon still reads for 2 s.
    time.sleep(3)
    device.reopen(BACK_AFTER_REBOOT)


@pytest.mark.destructive
@pytest.mark.section("1301 — reboot")
def test_reboot_answers_and_comes_back(device):
    reboot(device)


@pytest.mark.destructive
@pytest.mark.board
@pytest.mark.section("Noticing a restart or a reboot")
def test_pairing_survives_a_reboot(device, pairing):
    from .conftest import TEST_PAIRING
    assert device.request(1101, TEST_PAIRING).code == 1102
    before = device.request(3201).members
    reboot(device)
    assert device.request(3201).members == before


@pytest.mark.destructive
@pytest.mark.section("1201 — update; 1202, 1203 — the start-up report")
def test_update_reports_after_its_reboot(device):
    assert device.request(1201).code == 1204
    # Not listening while the device reboots: the report waits in the port for the next open,
    # which does not flush it.
    device.close()
    time.sleep(1.0)
    device.reopen(BACK_AFTER_REBOOT)
    deadline = time.monotonic() + BACK_AFTER_REBOOT
    while True:
        # Without a flush the report waits in the port for the next open to read it.
        try:
            report = device.report(max(1.0, deadline - time.monotonic()))
            break
        except ConnectionError:
            device.reopen(deadline - time.monotonic())
    assert report.code in (1202, 1203)
    # Exactly once.
    assert device.silent(2.0)
    assert device.request(1001).code == 1002
