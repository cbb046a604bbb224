# SPDX-License-Identifier: Apache-2.0
# tethy-conformance: the suite's command line. Runs the checks with pytest and reports one line
# per check and a summary; exit status 0 only when nothing failed.
import argparse
import os
import sys

USAGE = ("tethy-conformance --device PATH [--baud N] [--destructive] [--board] [--junit FILE] [-k EXPR]\n"
         "                         [--device-shell CMD] [--doc PATH] [--lt7911-firmware FILE]")


def parse(argv, doc=None):
    p = argparse.ArgumentParser(prog="tethy-conformance", usage=USAGE, description=(
        "Checks that the device on a serial port answers as docs/protocol.md says. By default "
        "nothing stored on the device changes; --destructive adds the checks that change and "
        "restore settings, restart the link and reboot; --board what only a whole device has."))
    p.add_argument("--device", required=True, help="the device's serial port")
    p.add_argument("--baud", type=int, default=1500000, help="bit rate (default 1500000)")
    p.add_argument("--destructive", action="store_true",
                   help="also the checks that change settings, take the link away or reboot")
    p.add_argument("--board", action="store_true",
                   help="also what only a whole device has (persistence across a reboot)")
    p.add_argument("--device-shell", metavar="CMD",
                   help="a command that runs the shell command line given as its last argument "
                   "on the device (ssh root@cam, adb shell): the document's examples that need a "
                   "situation set up on the device or the device's own values")
    p.add_argument("--lt7911-firmware", metavar="FILE",
                   help="with --board and --device-shell: the bridge chip's firmware that the "
                   "2301 workflow flashes (the suite never flashes made-up data)")
    p.add_argument("--doc", metavar="PATH", default=doc,
                   help="the protocol reference whose examples are checked (default %(default)s)")
    p.add_argument("--junit", metavar="FILE", help="write a JUnit XML report")
    p.add_argument("-k", metavar="EXPR", dest="keyword", help="only the checks matching EXPR")
    p.add_argument("--list", action="store_true", help="list the checks, run none")
    return p.parse_args(argv)


def main(argv=None, doc=None):
    args = parse(sys.argv[1:] if argv is None else argv, doc)
    import pytest

    here = os.path.dirname(os.path.abspath(__file__))
    opts = [here, "-p", "tethy.conformance.report", "-p", "no:terminal", "-p", "no:cacheprovider",
            "--rootdir", here, "-c", os.devnull, "--tethy-device", args.device,
            "--tethy-baud", str(args.baud)]
    if args.destructive:
        opts.append("--tethy-destructive")
    if args.board:
        opts.append("--tethy-board")
    if args.device_shell:
        opts += ["--tethy-device-shell", args.device_shell]
    if args.doc:
        opts += ["--tethy-doc", args.doc]
    if args.lt7911_firmware:
        opts += ["--tethy-lt7911-firmware", os.path.abspath(args.lt7911_firmware)]
    if args.junit:
        opts += ["--junitxml", args.junit, "-o", "junit_family=xunit2",
                 "-o", "junit_suite_name=tethy-conformance"]
    if args.keyword:
        opts += ["-k", args.keyword]
    if args.list:
        opts.append("--collect-only")
    status = pytest.main(opts)
    # 5: nothing was selected, which is no failure of the device.
    return 0 if status in (0, 5) else 1
