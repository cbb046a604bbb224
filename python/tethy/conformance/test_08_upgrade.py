# SPDX-License-Identifier: Apache-2.0
# The bridge chip's upgrade as a peer runs it on a whole device: mass storage on, the firmware
# and its checksum list into the shared image, 2301, 2401 until it is over, mass storage off.
import hashlib
import shlex
import time

import pytest

from .test_06_link import usb

IMAGE = "/userdata/ums_shared.img"
MOUNT = "/mnt/ums"
# Names of the suite's own, so that nothing of the device's is overwritten in the image.
FIRMWARE = "tethy-conformance.bin"
CHECKSUMS = "tethy-conformance.md5"


@pytest.fixture
def firmware(request, shell):
    path = request.config.getoption("--tethy-lt7911-firmware")
    if shell is None or path is None:
        pytest.skip("needs --device-shell to put the files into the shared image and "
                    "--lt7911-firmware: the suite never flashes made-up data")
    with open(path, "rb") as f:
        return f.read()


def put_into_image(shell, firmware):
    # The device side of steps 2 and 3 (a peer copies onto the USB disk and ejects it): the
    # files written into the image file and the image let go before 2301 mounts it.
    listing = "%s  %s\n" % (hashlib.md5(firmware).hexdigest(), FIRMWARE)
    shell.run("mount %s %s" % (IMAGE, MOUNT))
    try:
        shell.write("%s/%s" % (MOUNT, FIRMWARE), firmware)
        shell.write("%s/%s" % (MOUNT, CHECKSUMS), listing.encode())
        shell.run("sync")
    finally:
        shell.run("umount %s" % MOUNT)


def image_mounted(shell):
    return shell.ok("grep -q %s /proc/mounts" % shlex.quote(" %s " % MOUNT))


@pytest.mark.destructive
@pytest.mark.board
@pytest.mark.section("2301 — LT7911 bridge-chip upgrade; 2401 — its state")
def test_upgrade_through_the_mass_storage_workflow(device, shell, firmware):
    adb = device.request(1711).members["usb_adb"]
    usb(device, 1701, {"usb_ums": "true"})
    try:
        put_into_image(shell, firmware)
        reply = device.request(2301, {"name": CHECKSUMS, "version": "0.0.0.1"})
        assert reply.code == 2302, reply
        deadline = time.monotonic() + 300
        while True:
            state = device.request(2401).code
            if state != 2404:
                break
            assert time.monotonic() < deadline, "2401 still answers 2404 after 300 s"
            time.sleep(0.5)
        assert state == 2402, "2401 answered %d after the upgrade" % state
        # The daemon lets go of the image itself once the tool has ended.
        deadline = time.monotonic() + 30
        while image_mounted(shell):
            assert time.monotonic() < deadline, "the shared image is still mounted"
            time.sleep(0.5)
    finally:
        usb(device, 1701, {"usb_ums": "false", "usb_adb": adb})
        shell.run("mount %s %s && rm -f %s/%s %s/%s; umount %s" % (
            IMAGE, MOUNT, MOUNT, FIRMWARE, MOUNT, CHECKSUMS, MOUNT), check=False)
    assert device.request(1711).members["usb_adb"] == adb
