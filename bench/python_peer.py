#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
# The Python module's side of the link figures: round trips through tethy.Peer.request on a
# port opened once, as a script's loop makes them.
#
#   python_peer.py rtt CODE ROUNDS DEVICE    prints "median p99" in ns, as bench_link_peer does
import sys
import time

import tethy


def main(argv):
    if len(argv) != 5 or argv[1] != "rtt":
        sys.exit("usage: python_peer.py rtt CODE ROUNDS DEVICE")
    code, rounds, device = int(argv[2]), int(argv[3]), argv[4]
    times = []
    with tethy.Peer.open(device) as peer:
        for _ in range(min(10, rounds)):  # warm: the first exchanges pay for page faults
            peer.request(code)
        for _ in range(rounds):
            start = time.perf_counter_ns()
            peer.request(code)
            times.append(time.perf_counter_ns() - start)
    times.sort()
    print(times[len(times) // 2], times[min(len(times) - 1, len(times) * 99 // 100)])


if __name__ == "__main__":
    main(sys.argv)
