#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
# A scripted device on a pty for the conformance suite's own test: answers the read-only
# requests as the appliance does, except the codes given to --wrong (a reply that breaks the
# document), --late (the right reply after --late-seconds) and --silent (none at all).
# Prints the pty's path once it listens; one read is one request, one at a time, as on the
# device.
import argparse
import os
import pty
import select
import sys
import time
import tty

REPLIES = {
    1001: b"",
    1401: b"",
    1711: b'#{"usb_adb":"true"}',
    1801: b'#{"RK_VERSION":"1.0.0.12"}',
    1901: b'#{"RK_MODEL":"RV1126B"}',
    2001: b'#{"MAC_ADDR":"a4:7b:9d:01:2c:3e"}',
    2101: b'#{"SerialNum":"8a3f2c5d9e104b67"}',
    2201: b'#{"LT7911_VER":"v1.2.5\\n"}',
    3001: b'#{"UARTCMD_VER":"v1.11"}',
}
# Answered with a code of their own and no text.
FIXED = {2401: 2402, 3201: 3203}


def answer(request, args):
    """The bytes to send for one read, and how long to wait first."""
    if len(request) < 2:
        return b"", 0
    code = request[0] | request[1] << 8
    if code in args.silent:
        return b"", 0
    if code in FIXED:
        reply = FIXED[code].to_bytes(2, "little")
    elif code in REPLIES:
        reply = (code + 1).to_bytes(2, "little") + REPLIES[code]
    else:
        return b"", 0  # old-protocol text and codes this fake does not know
    if code in args.wrong:
        # A member that is no string, under the success code.
        reply = reply[:2] + b'#{"WRONG":1}'
    return reply, args.late_seconds if code in args.late else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--wrong", type=int, action="append", default=[])
    p.add_argument("--late", type=int, action="append", default=[])
    p.add_argument("--silent", type=int, action="append", default=[])
    p.add_argument("--late-seconds", type=float, default=4.0)
    p.add_argument("--log", help="append each request's code to this file")
    args = p.parse_args()
    master, slave = pty.openpty()
    tty.setraw(master)
    print(os.ttyname(slave), flush=True)
    # Keep the slave open, so that the master never reads a hang-up between two opens.
    while True:
        select.select([master], [], [])
        try:
            request = os.read(master, 4096)
        except OSError:
            continue
        if args.log and len(request) >= 2:
            with open(args.log, "a") as log:
                log.write("%d\n" % (request[0] | request[1] << 8))
        reply, delay = answer(request, args)
        if delay:
            time.sleep(delay)
        if reply:
            os.write(master, reply)


if __name__ == "__main__":
    sys.exit(main())
