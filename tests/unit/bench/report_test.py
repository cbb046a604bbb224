#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# bench/report.py on recorded figures: which sides each ratio and target compares, medians
# over samples, the strace table, the doc's markers, and the rows a quick run leaves out.
import os
import subprocess
import sys
import tempfile
import unittest

REPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../bench/report.py")

# A run as the driver records it: the daemon (d), the echo loop (e), the echo loop with the
# daemon's outputs (l). CPU of the program and its logger, and of syslogd, in ns per request,
# one line per round; the load of the machine changes from round to round.
RESULTS = """\
load 1.50
cores 2
host_cores 15
cpus 12,13
arch x86_64
idle_s 60
big_mb 64
lib_mb 100
size_x_d 183680
size_x_i 47824
start_d 2000000
start_d 9000000
start_d 2200000
start_e 1400000
lengths 1001:2 3001:26 2101:35
rss0_d 3760
rss0_e 2508
wake_d 60
wake_e 58
idlecpu_d 3000000
idlecpu_e 2000000
rtt_plain_1001_d 210000 900000
rtt_plain_1001_e 160000 800000
rtt_plain_1001_l 200000 850000
rtt_plain_3001_d 230000 900000
rtt_plain_3001_e 160000 800000
rtt_plain_3001_l 200000 850000
cpu_1001_d 20000 0
cpu_1001_d 42000 0
cpu_1001_d 60000 0
cpu_1001_e 18000 0
cpu_1001_e 18000 0
cpu_1001_e 18000 0
cpu_1001_l 40000 0
cpu_1001_l 40000 0
cpu_1001_l 60000 0
syslogd_1001_d 16000
syslogd_1001_l 15000
traced 99
elapsed 190
load 2.50
"""

STRACE = """\
% time     seconds  usecs/call     calls    errors syscall
------ ----------- ----------- --------- --------- ----------------
 50.00    0.001000          10       100           read
 30.00    0.000600           6       100           write
 20.00    0.000400           4       100           sendto
------ ----------- ----------- --------- --------- ----------------
100.00    0.002000           6       300           total
"""


def run(raw, *args):
    return subprocess.run([sys.executable, REPORT, raw, *args], capture_output=True,
                          text=True, check=False)


def row(out, figure):
    for line in out.splitlines():
        if line.startswith(f"| {figure} |"):
            return [cell.strip() for cell in line.strip("|").split("|")]
    return None


class ReportTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.raw = self.tmp.name
        with open(os.path.join(self.raw, "results"), "w", encoding="utf-8") as f:
            f.write(RESULTS)
        with open(os.path.join(self.raw, "strace-1001-d"), "w", encoding="utf-8") as f:
            f.write(STRACE)

    def tearDown(self):
        self.tmp.cleanup()

    def test_ratios_compare_the_daemon_with_each_baseline(self):
        out = run(self.raw).stdout
        # The median is over the samples: one slow start does not move it.
        self.assertEqual(row(out, "start-up: exec to the first answered 1001")[1:4],
                         ["2.2 ms", "1.4 ms", "1.57"])
        rtt = row(out, "1001 round trip, plain relay, median")
        self.assertEqual(rtt[1:6], ["210 µs", "160 µs", "1.31", "200 µs", "1.05"])
        # CPU ratios compare the sides within a round (1.00 here), not the medians (1.05).
        cpu = row(out, "daemon CPU per 1001 (median of 3 rounds)")
        self.assertEqual(cpu[1:6], ["42.0 µs", "18.0 µs", "2.33", "40.0 µs", "1.00"])
        total = row(out, "daemon, logger and syslogd CPU per 1001")
        self.assertEqual(total[1:6], ["58.0 µs", "18.0 µs", "3.22", "55.0 µs", "1.05"])
        # Nothing goes through 1001's pipe: no ratio of nothing.
        self.assertEqual(row(out, "logger CPU per 1001")[4:6], ["0.0 µs", "-"])
        self.assertEqual(row(out, "idle wake-ups per second (60 s)")[1:4],
                         ["1.00", "0.97", "1.03"])
        # One request more than the traced burst: the one that learns the reply length.
        self.assertEqual(row(out, "syscalls per 1001")[1], "3.0")
        self.assertEqual(row(out, "syscalls per 1001")[6], "read 1.0, write 1.0, sendto 1.0")

    def test_targets_are_like_for_like_and_held_only_when_asked(self):
        result = run(self.raw)
        self.assertEqual(result.returncode, 0)
        out = result.stdout
        # Against the echo loop with the same outputs, not the plain one.
        self.assertIn("| 1001 round trip, plain relay, median ≤ 1.05 × the echo loop with the "
                      "same outputs | yes | 1.05 (210 µs against 200 µs) |", out)
        self.assertIn("| 3001 round trip, plain relay, median ≤ 1.05 × the echo loop with the "
                      "same outputs | no | 1.15 (230 µs against 200 µs) |", out)
        self.assertIn("| daemon CPU per 1001 ≤ 1.05 × the echo loop with the same outputs "
                      "(median over the rounds) | yes | 1.00 (42.0 µs against 40.0 µs) |", out)
        self.assertIn("| idle wake-ups ≤ 1.05 × the echo loop | yes |", out)
        self.assertIn("target missed: 3001 round trip", result.stderr)
        self.assertEqual(run(self.raw, "--hold").returncode, 3)

    def test_a_size_not_measured_has_no_row(self):
        out = run(self.raw).stdout
        self.assertEqual(row(out, "stripped size x86-64: tethyd, isptap")[1], "183680 B, 47824 B")
        self.assertIsNone(row(out, "stripped size aarch64: tethyd, isptap"))
        self.assertNotIn("- B", out)

    def test_the_doc_changes_between_its_markers_only(self):
        doc = os.path.join(self.raw, "performance.md")
        with open(doc, "w", encoding="utf-8") as f:
            f.write("# Performance\n\nabove\n\n<!-- bench:begin -->\nold table\n"
                    "<!-- bench:end -->\n\nbelow\n")
        self.assertEqual(run(self.raw, "--doc", doc).returncode, 0)
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith("# Performance\n\nabove\n\n<!-- bench:begin -->\n"))
        self.assertTrue(text.endswith("<!-- bench:end -->\n\nbelow\n"))
        self.assertNotIn("old table", text)
        self.assertIn("2 of 15 cores (12,13)", text)
        self.assertIn("load average was 1.50 and 2.50", text)
        with open(doc, "w", encoding="utf-8") as f:
            f.write("# Performance without markers\n")
        self.assertNotEqual(run(self.raw, "--doc", doc).returncode, 0)


if __name__ == "__main__":
    unittest.main()
