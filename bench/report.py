#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# The computation of scripts/bench: statistics, ratios, the table, the targets and the doc.
#
#   report.py RAW-DIR [--doc FILE] [--hold]
#
# RAW-DIR is what the driver recorded: "results" (one "KEY VALUE..." line per sample; a key
# seen more than once is a list of samples) and the raw outputs of strace, smaps, nm, size and
# readelf. Prints the table and the targets; --doc writes both between the bench markers of
# FILE; --hold exits with status 3 when a target is missed.
import os
import re
import statistics
import sys
import time

BEGIN = "<!-- bench:begin -->"
END = "<!-- bench:end -->"
TARGET_RATIO = 1.05
# The peer side: a request through the library, and a whole tethyctl run (its C++ start-up).
PEER_RTT_RATIO = 1.1
PEER_RUN_RATIO = 1.5


def load(raw):
    samples = {}
    with open(os.path.join(raw, "results"), encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if words:
                samples.setdefault(words[0], []).append(words[1:])
    return samples


class Figures:
    def __init__(self, raw):
        self.raw = raw
        self.s = load(raw)

    def has(self, key):
        return key in self.s

    def text(self, key, default=""):
        return " ".join(self.s[key][-1]) if key in self.s else default

    def num(self, key, column=0):
        """The last sample of KEY (one column), or None."""
        if key not in self.s:
            return None
        return float(self.s[key][-1][column])

    def median(self, key, column=0):
        """The median over all samples of KEY; the lower middle one for an even count."""
        if key not in self.s:
            return None
        return statistics.median_low(float(v[column]) for v in self.s[key])

    def peak(self, key, column=0):
        if key not in self.s:
            return None
        return max(float(v[column]) for v in self.s[key])

    def path(self, name):
        return os.path.join(self.raw, name)


def ratio(a, b):
    if a is None or b is None or b <= 0:
        return "-"
    return f"{a / b:.2f}"


def us(ns):
    return "-" if ns is None else f"{ns / 1000:.0f} µs"


def us1(ns):
    return "-" if ns is None else f"{ns / 1000:.1f} µs"


def ms(ns):
    return "-" if ns is None else f"{ns / 1e6:.1f} ms"


def kb(v):
    return "-" if v is None else f"{v:.0f} kB"


def per_second(v):
    return "-" if v is None else f"{v:.2f}"


def calls(v):
    return "-" if v is None else f"{v:.1f}"


# --- raw outputs read here --------------------------------------------------------------------
def rss_split(path):
    """kB of resident memory per mapped file (library names without .so...), heap, stack
    and anonymous memory, from a copy of /proc/PID/smaps."""
    kb_of = {}
    name = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            words = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = "anonymous" if len(words) < 6 else words[-1].split("/")[-1]
                name = re.sub(r"\.so.*", "", name)
            elif words and words[0] == "Rss:" and name is not None:
                kb_of[name] = kb_of.get(name, 0) + int(words[1])
    return kb_of


def rss_more(fig, program_d, program_e):
    """Where the daemon's RSS exceeds the echo loop's, biggest first."""
    if not (os.path.exists(fig.path("smaps-d")) and os.path.exists(fig.path("smaps-e"))):
        return ""
    d, e = rss_split(fig.path("smaps-d")), rss_split(fig.path("smaps-e"))
    for split, own in ((d, program_d), (e, program_e)):
        if own in split:
            split["program"] = split.get("program", 0) + split.pop(own)
    more = sorted(((d[n] - e.get(n, 0), n) for n in d if d[n] - e.get(n, 0) > 0), reverse=True)
    return ", ".join(f"{n} +{k} kB" for k, n in more)


def syscalls(fig, code, side):
    """Calls per request and the most frequent ones, from strace -c (one request more than
    the burst: it learns the reply length first)."""
    return strace_table(fig.path(f"strace-{code}-{side}"), fig.num("traced") + 1)


def strace_table(path, n):
    """Calls of an strace -c table per n (requests, seconds) and the most frequent ones."""
    if not os.path.exists(path):
        return None, ""
    total, top, body = None, [], False
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if line.startswith("-"):
                body = not body
                continue
            if not words:
                continue
            if words[-1] == "total":
                total = float(words[3]) / n
            elif body and words[-1] != "syscall" and float(words[3]) / n >= 0.5:
                top.append(f"{words[-1]} {float(words[3]) / n:.1f}")
    return total, ", ".join(top)


def size_split(fig):
    """Where the stripped aarch64 tethyd's bytes go: sections by kind, code by origin, and the
    zero fill up to the writable segment's alignment."""
    if not os.path.exists(fig.path("size-a")):
        return ""
    ours = rapidjson = rest = 0
    with open(fig.path("nm-a"), encoding="utf-8") as f:
        for line in f:
            words = line.split(None, 3)
            if len(words) < 4 or words[2] not in ("t", "T", "w", "W"):
                continue
            n, name = int(words[1]), words[3].strip()
            if re.match(r"^(void |bool |unsigned |char |int )?rapidjson::", name):
                rapidjson += n
            elif re.match(r"^(ORLA|serial)::|^main$", name) or "(anonymous namespace)" in name:
                ours += n
            else:
                rest += n
    loads = []
    with open(fig.path("readelf-a"), encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if words and words[0] == "LOAD":
                loads.append((int(words[1], 16), int(words[4], 16)))
    pad = loads[1][0] - (loads[0][0] + loads[0][1]) if len(loads) >= 2 else 0
    text = ro = unwind = dyn = data = 0
    with open(fig.path("size-a"), encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if len(words) < 2 or not words[1].isdigit():
                continue
            name, n = words[0], int(words[1])
            if name == ".text":
                text = n
            elif name == ".rodata":
                ro = n
            elif re.match(r"^\.(eh_frame|eh_frame_hdr|gcc_except_table)$", name):
                unwind += n
            elif re.match(r"^\.(dynsym|dynstr|gnu\.|rela\.|plt|got|dynamic|interp|note)", name):
                dyn += n
            elif re.match(r"^\.(data|bss|init_array|fini_array|data\.rel\.ro|init|fini)$", name):
                data += n
    return (f"code {text} B (ours {ours}, RapidJSON {rapidjson}, C++ library and start-up "
            f"{rest}), constants {ro} B, unwind tables for the exceptions {unwind} B, dynamic "
            f"linking {dyn} B, data {data} B, zero fill up to the alignment of the writable "
            f"segment {pad} B")


# --- the table --------------------------------------------------------------------------------
class Table:
    def __init__(self):
        self.lines = [
            "| Figure | tethy | Baseline | Ratio | Echo loop with the daemon's outputs | Ratio "
            "| What dominates |",
            "|---|---|---|---|---|---|---|",
        ]

    def row(self, *cells):
        self.lines.append("| " + " | ".join(cells) + " |")

    def pair(self, figure, fmt, d, e, l=None, dominates="", with_l=False, ratios=None):
        """tethy against the echo loop and (when measured) the echo loop with its outputs;
        ratios, when given, replace the ratios of the two figures."""
        if d is None:
            return
        has_l = with_l or l is not None
        re_, rl = (ratio(d, e), ratio(d, l)) if ratios is None else \
            tuple("-" if r is None else f"{r:.2f}" for r in ratios)
        self.row(figure, fmt(d), fmt(e) if e is not None else "", re_ if e is not None else "",
                 fmt(l) if has_l else "", rl if has_l else "", dominates)


def paired(a, b):
    """The median over rounds of a's figure over b's in the same round: the sides take turns
    within a round, so a change of the machine's load between rounds cancels."""
    if not a or not b or len(a) != len(b) or any(v <= 0 for v in b):
        return None
    return statistics.median(x / y for x, y in zip(a, b))


def build(fig):
    t = Table()
    targets = []

    def target(what, a, b, fmt, note="", r=None, limit=TARGET_RATIO):
        # A figure of nothing (a failed measurement) decides no target.
        if a is None or b is None or a <= 0 or b <= 0:
            r = None
        elif r is None:
            r = a / b
        holds = "-" if r is None else ("yes" if r <= limit else "no")
        measured = "-" if r is None else f"{r:.2f} ({fmt(a)} against {fmt(b)})"
        targets.append((what, holds, measured + (f"; {note}" if note else "")))

    def rtt(mode, code, dominates):
        k = f"rtt_{mode}_{code}"
        if not fig.has(k + "_d"):
            return
        get = {side: fig.s.get(f"{k}_{side}") for side in "del"}
        med = {s: (float(v[-1][0]) if v else None) for s, v in get.items()}
        p99 = {s: (float(v[-1][1]) if v else None) for s, v in get.items()}
        t.pair(f"{code} round trip, {mode} relay, median", us, med["d"], med["e"], med["l"], dominates)
        t.pair(f"{code} round trip, {mode} relay, p99", us, p99["d"], p99["e"], p99["l"],
               "the machine's scheduling noise, which all sides share")
        if mode == "plain" and code in (1001, 3001):
            target(f"{code} round trip, plain relay, median ≤ {TARGET_RATIO} × the echo loop with "
                   "the same outputs", med["d"], med["l"], us)

    rtt("plain", 1001, "the relay and the pty layers, twice each way; the daemon adds one "
        "system-log line")
    rtt("plain", 3001, "as 1001; the daemon also builds the JSON reply, logs it and prints it "
        "to standard output (the pipe to logger)")
    rtt("plain", 2101, "the shell pipeline that reads the serial number (a shell, cat, grep and "
        "more)")
    rtt("hex", 1001, "socat's hex dump of every byte into wire.log")
    rtt("hex", 3001, "socat's hex dump of every byte into wire.log")
    rtt("hex", 2101, "the shell pipeline, as over the plain relay")

    for code, reply in ((1001, "code-only reply"), (3001, "JSON reply")):
        if fig.has(f"peer_rtt_{code}"):
            base, lib = fig.num(f"peer_rtt_{code}", 0), fig.num(f"peer_rtt_{code}", 1)
            t.pair(f"peer library: {code} round trip ({reply}), median against a minimal peer "
                   "on the same open port", us, lib, base, None,
                   "the daemon's answer; the library adds the table's lookup and the frame's "
                   "decoding")
            target(f"peer library: {code} round trip ≤ {PEER_RTT_RATIO} × a minimal peer's",
                   lib, base, us, limit=PEER_RTT_RATIO)
        if fig.has(f"peer_run_{code}"):
            base, tool = fig.num(f"peer_run_{code}", 0), fig.num(f"peer_run_{code}", 1)
            t.pair(f"tethyctl whole run of {code} ({reply}), median against a minimal C peer's "
                   "run", ms, tool, base, None,
                   "the C++ start-up: a larger program to map and its static tables (the C++ "
                   "runtime is linked in)")
            target(f"tethyctl whole run of {code} ≤ {PEER_RUN_RATIO} × a minimal C peer's",
                   tool, base, ms, limit=PEER_RUN_RATIO)
        py, c = fig.s.get(f"rtt_py_{code}"), fig.s.get(f"rtt_pyc_{code}")
        if py and c:
            py_med, c_med = (statistics.median(float(v[0]) for v in x) for x in (py, c))
            r = paired([float(v[0]) for v in py], [float(v[0]) for v in c])
            t.pair(f"Python module: {code} round trip ({reply}), median against a minimal C "
                   "peer on the same open port", us, py_med, c_med, None,
                   "the daemon's answer; the module adds Python's call and the library's "
                   "reading", ratios=(r, None))
            target(f"Python module: {code} round trip ≤ {PEER_RTT_RATIO} × a minimal C peer's",
                   py_med, c_med, us, r=r, limit=PEER_RTT_RATIO)

    nrounds = len(fig.s.get("cpu_1001_d", []))
    for code, dominates in (
            (1001, "in the kernel: the pty read and write any answer needs, and the log line's "
                   "sendto to syslogd"),
            (3001, "as 1001, plus the JSON reply, its second log line and its line on standard "
                   "output")):
        k = f"cpu_{code}"
        if not fig.has(k + "_d"):
            continue
        rounds = {s: [[float(x) for x in v] for v in fig.s.get(f"{k}_{s}", [])] for s in "del"}
        own = {s: [v[0] for v in rounds[s]] for s in "del"}
        logger = {s: [v[1] for v in rounds[s]] for s in "del"}
        syslog = {s: [float(v[0]) for v in fig.s.get(f"syslogd_{code}_{s}", [])] for s in "dl"}
        d, e, l = (fig.median(f"{k}_{s}", 0) for s in "del")
        own_dl = paired(own["d"], own["l"])
        t.pair(f"daemon CPU per {code} (median of {nrounds} rounds)", us1, d, e, l, dominates,
               ratios=(paired(own["d"], own["e"]), own_dl))
        target(f"daemon CPU per {code} ≤ {TARGET_RATIO} × the echo loop with the same outputs "
               "(median over the rounds)", d, l, us1, r=own_dl)
        ld, ll = fig.median(f"{k}_d", 1), fig.median(f"{k}_l", 1)
        t.pair(f"logger CPU per {code}", us1, ld, None, ll,
               "the service script's pipe: busybox logger (and the appliance's tee into "
               "tethyd.log) reading standard output and sending each line to syslogd",
               with_l=True, ratios=(None, paired(logger["d"], logger["l"])))
        sd, sl = fig.median(f"syslogd_{code}_d"), fig.median(f"syslogd_{code}_l")
        t.pair(f"syslogd CPU per {code}", us1, sd, None, sl,
               "receiving each log line and appending it to the log file", with_l=True,
               ratios=(None, paired(syslog["d"], syslog["l"])))
        if sd is not None and sl is not None:
            total = {"d": d + ld + sd, "l": l + ll + sl}
            t.pair(f"daemon, logger and syslogd CPU per {code}", us1, total["d"], e, total["l"],
                   "what a request costs the board (the medians' sum); the baseline writes "
                   "nothing")

    for code in (1001, 3001):
        if not fig.has(f"cpu_{code}_d"):
            continue
        sd, top = syscalls(fig, code, "d")
        se, _ = syscalls(fig, code, "e")
        sl, _ = syscalls(fig, code, "l")
        if sd is None and fig.has("strace_error"):
            top = "strace could not attach: " + fig.text("strace_error")
        t.pair(f"syscalls per {code}", calls, sd, se, sl, top, with_l=True)

    idle = fig.text("idle_s")
    if fig.has("wake_d"):
        wd, we = (fig.num(f"wake_{s}") / float(idle) for s in "de")
        t.pair(f"idle wake-ups per second ({idle} s)", per_second, wd, we, None,
               "the receive thread's one-second read timeout; the main thread sleeps until a "
               "signal")
        target(f"idle wake-ups ≤ {TARGET_RATIO} × the echo loop", wd, we,
               lambda v: per_second(v) + " /s")
        t.pair(f"idle CPU time ({idle} s)", us, fig.num("idlecpu_d"), fig.num("idlecpu_e"), None,
               "the whole process over the window: the receive thread's timed-out reads; the "
               "main thread does not run")
        sd, top = strace_table(fig.path("strace-idle-d"), float(idle))
        se, top_e = strace_table(fig.path("strace-idle-e"), float(idle))
        t.pair(f"idle system calls per second ({idle} s, under strace)", per_second, sd, se,
               None, f"{top}; the echo loop: {top_e}" if top else "")
    requests = fig.text("rss_requests")
    t.pair("RSS after start-up", kb, fig.num("rss0_d"), fig.num("rss0_e"), None,
           "more than the echo loop: " + rss_more(fig, "tethyd", "bench_link_echo"))
    t.pair("private memory after start-up", kb, fig.num("priv0_d"), fig.num("priv0_e"), None,
           "heap, the receive thread's stack and relocated data; the rest of the RSS is shared "
           "library text")
    t.pair(f"RSS after {requests} requests", kb, fig.num("rss1_d"), fig.num("rss1_e"), None,
           "pages of popen and the JSON code touched once; nothing grows with traffic")
    t.pair(f"private memory after {requests} requests", kb, fig.num("priv1_d"),
           fig.num("priv1_e"))
    t.pair("start-up: exec to the first answered 1001", ms, fig.median("start_d"),
           fig.median("start_e"), None,
           "the dynamic loader and the C++ runtime, then opening the port and starting the thread")

    for size, label in (("1", "1 MiB"), ("big", f"{fig.text('big_mb')} MiB")):
        t.pair(f"isptap: {label} reply received and printed to a file on tmpfs", ms,
               fig.median(f"dump_{size}_d"), fig.median(f"dump_{size}_e"), None,
               "isptap receives the whole reply before it writes it in one go; the baseline "
               "overlaps the two")
        t.pair(f"isptap: peak RSS, {label} reply", kb, fig.peak(f"dump_{size}_d", 1),
               fig.peak(f"dump_{size}_e", 1), None,
               "the whole reply held before it is printed, where the baseline streams")
    t.pair(f"isptap version probe, {fig.text('lib_mb')} MiB file", ms, fig.median("probe_d"),
           fig.median("probe_e"), None,
           "reading the file once; the baseline is `strings -a -n 4 FILE \\| grep -m1`")

    t.row("stripped size x86-64: tethyd, isptap",
          f"{fig.text('size_x_d')} B, {fig.text('size_x_i')} B", "", "", "", "", "")
    if fig.has("size_a_d"):
        t.row("stripped size aarch64: tethyd, isptap",
              f"{fig.text('size_a_d')} B, {fig.text('size_a_i')} B", "", "", "", "",
              size_split(fig))
    return t.lines, targets


def targets_table(targets):
    lines = ["| Target | Holds? | Measured |", "|---|---|---|"]
    lines += [f"| {what} | {holds} | {measured} |" for what, holds, measured in targets]
    return lines


def header(fig):
    load = fig.s.get("load", [])
    loads = " and ".join(v[0] for v in load) if load else "-"
    return [
        f"Measured by `scripts/bench` on {time.strftime('%Y-%m-%d', time.gmtime())}, "
        f"{fig.text('cores')} of {fig.text('host_cores')} cores ({fig.text('cpus')}), "
        f"{fig.text('arch')}, in {fig.text('elapsed')} s; the host's 1-minute load average "
        f"was {loads} at the start and the end;",
        "the echo loops answer each code with the daemon's reply length "
        f"({fig.text('lengths')} bytes).",
        "Baseline: the echo loop for the link figures, the minimal stream reader for the dumps,",
        "`strings -a -n 4 | grep -m1` for the version probe; \"the echo loop with the daemon's "
        "outputs\" writes",
        "what the daemon writes for each code, through the same pipe to logger and syslogd.",
    ]


def write_doc(doc, block):
    if not os.path.exists(doc):
        with open(doc, "w", encoding="utf-8") as f:
            f.write(f"# Performance\n\n{BEGIN}\n{END}\n")
    with open(doc, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if BEGIN not in lines or END not in lines:
        sys.exit(f"report: {doc} has no {BEGIN} ... {END} markers")
    first, last = lines.index(BEGIN), lines.index(END)
    out = lines[:first] + [BEGIN] + block + [END] + lines[last + 1:]
    with open(doc + ".new", "w", encoding="utf-8") as f:
        f.write("\n".join(out))
    os.replace(doc + ".new", doc)


def main(argv):
    args = argv[1:]
    doc, hold = None, False
    if "--doc" in args:
        i = args.index("--doc")
        doc = args[i + 1]
        del args[i:i + 2]
    if "--hold" in args:
        hold = True
        args.remove("--hold")
    if len(args) != 1:
        sys.exit("usage: report.py RAW-DIR [--doc FILE] [--hold]")
    fig = Figures(args[0])
    table, targets = build(fig)
    print("\n" + "\n".join(table) + "\n")
    print("\n".join(targets_table(targets)) + "\n")
    missed = [what + ("" if holds == "no" else " (not measured)")
              for what, holds, _ in targets if holds != "yes"]
    if doc:
        write_doc(doc, header(fig) + [""] + table + ["", "### The targets in this run", ""] +
                  targets_table(targets))
        print(f"bench: table written to {doc}")
    for what in missed:
        print(f"bench: target missed: {what}", file=sys.stderr)
    return 3 if hold and missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
