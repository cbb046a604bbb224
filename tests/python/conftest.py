# SPDX-License-Identifier: Apache-2.0
# Fixtures of the Python module's and the conformance suite's tests: the build's package tree,
# a simulated appliance of their own (scripts/appliance, without root in a user namespace when
# run by an ordinary user), the scripted fake device.
import os
import subprocess
import sys
import uuid

import pytest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TETHY_BUILD_DIR", os.path.join(TOP, "build"))
PYTHON_DIR = os.path.join(BUILD, "python")
sys.path.insert(0, PYTHON_DIR)


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = PYTHON_DIR + os.pathsep + e.get("PYTHONPATH", "")
    return e


class Appliance:
    def __init__(self, *options):
        self.name = "pytest-%s" % uuid.uuid4().hex[:8]
        out = subprocess.run([os.path.join(TOP, "scripts/appliance"), "start", "--name",
                              self.name, "--build", BUILD, *options],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if out.returncode != 0:
            pytest.fail("appliance did not start: " + out.stderr)
        self.peer = out.stdout.strip()

    def exec(self, *cmd):
        return subprocess.run([os.path.join(TOP, "scripts/appliance"), "exec", self.name, "--",
                               *cmd], stdout=subprocess.PIPE, text=True, check=True).stdout

    def set(self, *settings):
        subprocess.run([os.path.join(TOP, "scripts/appliance"), "set", self.name, *settings],
                       check=True)

    def dir(self):
        return os.path.dirname(self.peer)

    def records(self):
        """The tail of the appliance's records, for a failure's message."""
        out = []
        for name in ("boot.log", "tethyd.log", "syslog.log"):
            try:
                with open(os.path.join(self.dir(), "sim", name), errors="replace") as f:
                    out.append("--- %s\n%s" % (name, "".join(f.readlines()[-25:])))
            except OSError:
                pass
        return "\n" + "\n".join(out)

    def stop(self):
        out = subprocess.run([os.path.join(TOP, "scripts/appliance"), "stop", self.name],
                             stderr=subprocess.PIPE, text=True)
        assert out.returncode == 0, out.stderr


@pytest.fixture(scope="module")
def appliance():
    a = Appliance()
    yield a
    a.stop()


@pytest.fixture
def fake_device():
    """fake_device(*options): the scripted fake's pty."""
    procs = []

    def start(*options):
        p = subprocess.Popen([sys.executable, os.path.join(TOP, "tests/python/fake_device.py"),
                              *options], stdout=subprocess.PIPE, text=True)
        procs.append(p)
        return p.stdout.readline().strip()

    yield start
    for p in procs:
        p.terminate()
        p.wait(10)
