# SPDX-License-Identifier: Apache-2.0
# The suite's report (a pytest plugin): one line per check with its outcome and time, the
# reason of each failure and skip, and a summary.
import sys
import time

_results = []
_started = time.monotonic()


def _name(item_or_report):
    nodeid = item_or_report.nodeid
    module, _, rest = nodeid.partition("::")
    section = _SECTIONS.get(nodeid) or _SECTIONS.get(module.rsplit("/", 1)[-1], module)
    name, bracket, params = rest.partition("[")
    return "%s: %s%s%s" % (section, name.replace("test_", "", 1).replace("_", " "), bracket, params)


# Section names: the module's SECTION, or a check's own section("...") mark.
_SECTIONS = {}


def pytest_addoption(parser):
    # The terminal plugin is off; assertion messages still ask for its verbosity.
    parser.addoption("--verbose", action="count", default=0, dest="verbose")


def _out(text):
    try:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        pass


def pytest_keyboard_interrupt(excinfo):
    # pytest.exit() from a fixture: the run ends with its reason.
    _out("FAIL " + str(getattr(excinfo.value, "msg", excinfo.value)))
    _results.append(("FAIL", "the run", str(getattr(excinfo.value, "msg", excinfo.value))))


def pytest_collection_modifyitems(session, config, items):
    for item in items:
        module = item.module
        _SECTIONS[item.nodeid.partition("::")[0].rsplit("/", 1)[-1]] = getattr(
            module, "SECTION", module.__name__)
        mark = item.get_closest_marker("section")
        if mark is not None:
            _SECTIONS[item.nodeid] = mark.args[0]


def pytest_collection_finish(session):
    # After -k has deselected what it leaves out.
    if session.config.getoption("collectonly"):
        for item in session.items:
            _out(_name(item))


def _reason(report):
    if report.skipped and isinstance(report.longrepr, tuple):
        return report.longrepr[2].replace("Skipped: ", "")
    crash = getattr(report.longrepr, "reprcrash", None)
    if crash is not None:
        return crash.message.splitlines()[0] if crash.message else str(crash)
    return str(report.longrepr).strip().splitlines()[-1] if report.longrepr else ""


def pytest_runtest_logreport(report):
    if report.when == "call" or (report.when == "setup" and not report.passed) or (
            report.when == "teardown" and report.failed):
        outcome = "PASS" if report.passed else "SKIP" if report.skipped else "FAIL"
        if report.when == "teardown":
            outcome = "FAIL"
        line = "%-4s %-70s %6.2f s" % (outcome, _name(report), report.duration)
        _out(line)
        reason = _reason(report) if outcome != "PASS" else ""
        if reason:
            _out("     " + reason)
        _results.append((outcome, _name(report), reason))


def pytest_collectreport(report):
    if report.failed:
        _out("FAIL collecting %s: %s" % (report.nodeid, _reason(report)))
        _results.append(("FAIL", "collecting " + report.nodeid, _reason(report)))


def pytest_sessionfinish(session, exitstatus):
    if session.config.getoption("collectonly"):
        return
    counts = {k: sum(1 for r in _results if r[0] == k) for k in ("PASS", "FAIL", "SKIP")}
    _out("")
    _out("%d passed, %d failed, %d skipped in %.1f s" % (
        counts["PASS"], counts["FAIL"], counts["SKIP"], time.monotonic() - _started))
    for outcome, name, reason in _results:
        if outcome == "FAIL":
            _out("failed:  %s" % name)
    reasons = {}
    for outcome, name, reason in _results:
        if outcome == "SKIP":
            reasons[reason] = reasons.get(reason, 0) + 1
    for reason, n in sorted(reasons.items()):
        _out("skipped: %d, %s" % (n, reason))
