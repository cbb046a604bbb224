# SPDX-License-Identifier: Apache-2.0
# The conformance suite itself: it fails by name on a device that answers wrongly, late or not
# at all, passes on one that answers right, and writes JUnit XML.
import os
import shlex
import subprocess
import xml.etree.ElementTree as ET

import pytest

import tethy
from conftest import BUILD, TOP, Appliance, env

SUITE = os.path.join(BUILD, "python", "tethy-conformance")


def run(device, *options, timeout=300):
    """The suite's run; one that overruns is ended and returns what it printed so far."""
    p = subprocess.Popen([SUITE, "--device", device, *options], env=env(),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
        out += "\n(ended after %d s)" % timeout
    return subprocess.CompletedProcess(p.args, p.returncode, out)


def failed(out):
    return [line[len("failed:  "):] for line in out.stdout.splitlines() if line.startswith("failed:  ")]


def test_a_fake_that_answers_right_passes(fake_device, tmp_path):
    junit = tmp_path / "report.xml"
    out = run(fake_device(), "--junit", str(junit))
    assert out.returncode == 0, out.stdout
    assert failed(out) == []
    suite = ET.parse(junit).getroot().find("testsuite")
    assert int(suite.get("failures")) == 0 and int(suite.get("tests")) > 30


def test_wrong_late_and_missing_answers_fail_by_name(fake_device):
    # Late: past the command table's time-out for it.
    late = str(tethy.default_timeout(1901) + 2)
    out = run(fake_device("--wrong", "1801", "--late", "1901", "--late-seconds", late,
                          "--silent", "2001"))
    assert out.returncode == 1, out.stdout
    names = failed(out)
    # Each failed check is about one of the three codes, and each code failed a check.
    assert names and all(any("[%d]" % c in n for c in (1801, 1901, 2001)) for n in names), names
    for code in (1801, 1901, 2001):
        assert any("[%d]" % code in n for n in names), (code, names)
    assert "Reports with a text: 1711, 1801, 1901, 2001, 2101, 2201, 3001: report has its one member[2001]" in names
    assert "Command table: every read only code answers from its row[1901]" in names


DOC = os.path.join(TOP, "docs", "protocol.md")


@pytest.mark.parametrize("change,names", [
    pytest.param(("| `e9 03` | `ea 03` |", "| `e9 03` | `eb 03` |"),
                 ["1001 — alive: example[01 1001]"], id="a wrong reply"),
    pytest.param(("| 1401 | `syncStorage`", "| 1402 | `x` | `x` | ignored | 1403 |\n| 1401 | `syncStorage`"),
                 ["Command table: every code of the command table has an example"],
                 id="a code without example"),
    pytest.param(("| | `af 06` |", "| a new situation | `af 06` |"),
                 ["Reports with a text: 1711, 1801, 1901, 2001, 2101, 2201, 3001: "
                  "example[20 a new situation: 1711]"], id="an unknown situation"),
    pytest.param(None, ["Command table: every code of the command table has an example",
                        "The commands: example[the document]"], id="no document"),
])
def test_the_examples_fail_by_name(fake_device, tmp_path, change, names):
    # The document's examples against the fake, whose replies are the appliance's: a document
    # that disagrees with it fails exactly the checks of its changed rows.
    doc = tmp_path / "protocol.md"
    if change is not None:
        with open(DOC, encoding="utf-8") as f:
            text = f.read()
        assert change[0] in text
        doc.write_text(text.replace(change[0], change[1], 1), encoding="utf-8")
    out = run(fake_device(), "--doc", str(doc), "-k", "example")
    assert out.returncode == 1, out.stdout
    assert failed(out) == names, out.stdout


def test_usage_and_a_port_that_cannot_be_opened():
    out = subprocess.run([SUITE], env=env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    assert out.returncode == 2 and "--device" in out.stderr
    out = run("/nonexistent/tty")
    assert out.returncode == 1
    assert "/nonexistent/tty" in out.stdout


def test_the_appliance_conforms(appliance, tmp_path):
    # By default; then the pairing examples and those after "the first 1101 example stored"
    # without a device shell, which set that situation up over the link (e2e.protocol_doc runs
    # the rest with the shell).
    for options in ((), ("--destructive", "-k", "example and 1101")):
        out = run(appliance.peer, *options)
        assert out.returncode == 0, out.stdout + appliance.records()
        assert failed(out) == []
    assert "0 failed" in out.stdout
    assert "0 skipped" in out.stdout and "passed" in out.stdout, out.stdout


def test_protocol_doc_on_the_simulated_device():
    # The whole suite with the device shell: every example of the document in its situation,
    # none skipped.
    a = Appliance()
    try:
        shell = "%s exec %s -- sh -c" % (shlex.quote(os.path.join(TOP, "scripts/appliance")), a.name)
        out = run(a.peer, "--destructive", "--device-shell", shell, timeout=900)
        assert out.returncode == 0, out.stdout + a.records()
        examples = [line for line in out.stdout.splitlines() if ": example[" in line]
        assert examples and all(line.startswith("PASS") for line in examples), out.stdout
    finally:
        a.stop()
