# SPDX-License-Identifier: Apache-2.0
# What every check of the suite gets: the device's port opened once (reopened after a check
# that takes the link away), the suite's options, and the markers that keep the destructive
# and whole-device checks out unless asked for.
import shlex
import subprocess
import time

import pytest

import tethy

# Unasked frames a device may send: the late answer to 1201 at its next start.
REPORTS = (1202, 1203)


def pytest_addoption(parser):
    g = parser.getgroup("tethy")
    g.addoption("--tethy-device", required=True)
    g.addoption("--tethy-baud", type=int, default=tethy.DEFAULT_BAUD)
    g.addoption("--tethy-destructive", action="store_true")
    g.addoption("--tethy-board", action="store_true")
    g.addoption("--tethy-doc", default=None)
    g.addoption("--tethy-device-shell", default=None)
    g.addoption("--tethy-lt7911-firmware", default=None)


def pytest_configure(config):
    config.addinivalue_line("markers", "destructive: changes the device (restored where it can)")
    config.addinivalue_line("markers", "board: needs a whole device")
    config.addinivalue_line("markers", "section(name): the document's section a check shows")


def pytest_collection_modifyitems(config, items):
    for item in items:
        if "board" in item.keywords and not config.getoption("--tethy-board"):
            item.add_marker(pytest.mark.skip(reason="needs --board (a whole device)"))
        elif "destructive" in item.keywords and not config.getoption("--tethy-destructive"):
            item.add_marker(pytest.mark.skip(reason="changes the device: needs --destructive"))


class Device:
    """The port under test, with the waits the checks share."""

    def __init__(self, path, baud):
        self.path = path
        self.baud = baud
        self.reports = []  # 1202/1203 frames that came unasked
        self.stale = []  # late replies put aside after a time-out
        self.peer = tethy.Peer.open(path, baud)

    def close(self):
        if self.peer is not None:
            # What came unasked is read before the port goes: a report must not be lost with it.
            try:
                self.unexpected()
            except (ConnectionError, OSError):
                pass
            self.peer.close()
            self.peer = None

    def report(self, timeout):
        """The 1202/1203 report: one that already came, or the next to come."""
        for i, frame in enumerate(self.reports):
            if frame.code in REPORTS:
                return self.reports.pop(i)
        return self.peer.listen(REPORTS, timeout)

    def request(self, code, payload=None, timeout=None):
        try:
            return self.peer.request(code, payload, timeout)
        except TimeoutError:
            self.recover()
            raise

    def recover(self, timeout=15.0):
        """After a time-out, as a peer must: a keep-alive until its 1002 comes, and what came
        before it (a late reply) put aside, so that the next check starts clean."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                self.peer.request(1001, timeout=1.0)
                break
            except (TimeoutError, ConnectionError):
                continue
        frames = self.peer.waiting()
        self.reports += [f for f in frames if f.code in REPORTS]
        self.stale += [f for f in frames if f.code not in REPORTS]

    def raw(self, data, timeout=1.0):
        return self.peer.send_raw(data, timeout)

    def silent(self, seconds):
        """True when nothing comes for `seconds` (unasked reports aside)."""
        try:
            frame = self.peer.listen([], seconds)
        except TimeoutError:
            return True
        if frame.code in REPORTS:
            self.reports.append(frame)
            return self.silent(seconds)
        return False

    def unexpected(self):
        """Frames that came unasked other than the start-up report (kept aside)."""
        frames = self.peer.waiting()
        self.reports += [f for f in frames if f.code in REPORTS]
        other = [f for f in frames if f.code not in REPORTS]
        self.stale += other
        return other

    def link_gone(self, timeout):
        """Waits until a keep-alive goes unanswered or the port hangs up."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                self.peer.request(1001, timeout=0.5)
            except (TimeoutError, ConnectionError):
                return True
        return False

    def reopen(self, timeout):
        """After a gadget restart or a reboot: the node back, opened, a keep-alive answered."""
        self.close()
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the device did not come back within %d s" % timeout)
            try:
                self.peer = tethy.reconnect(self.path, left, self.baud)
                self.peer.request(1001, timeout=min(2.0, max(left, 0.1)))
                return
            except (TimeoutError, ConnectionError, tethy.OpenError):
                self.close()
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.25)


@pytest.fixture(scope="session")
def device(request):
    path = request.config.getoption("--tethy-device")
    try:
        d = Device(path, request.config.getoption("--tethy-baud"))
    except tethy.OpenError as e:
        # No check can run: say so once (the report prints it).
        pytest.exit("cannot open %s: %s" % (path, e), returncode=1)
    yield d
    d.close()


class DeviceShell:
    """Shell command lines run on the device: the prefix given, with the line as one more
    argument (`ssh root@cam`, `adb shell`, `scripts/appliance exec NAME -- sh -c`)."""

    def __init__(self, prefix):
        self.prefix = shlex.split(prefix)

    def run(self, line, check=True, timeout=60):
        out = subprocess.run(self.prefix + [line], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        if check and out.returncode != 0:
            raise RuntimeError("on the device, [%s] failed (%d): %s" % (
                line, out.returncode, out.stderr.decode(errors="replace").strip()))
        return out

    def ok(self, line):
        return self.run(line, check=False).returncode == 0

    def read(self, path):
        """The file's bytes, or None when it is not there."""
        out = self.run("cat %s" % shlex.quote(path), check=False)
        return out.stdout if out.returncode == 0 else None

    def write(self, path, content):
        """Replaces the file's content (None: removes it)."""
        if content is None:
            self.run("rm -f %s" % shlex.quote(path))
            return
        octal = "".join("\\%03o" % b for b in content)
        self.run("printf '%s' >%s" % (octal, shlex.quote(path)))


@pytest.fixture(scope="session")
def shell(request):
    """The device shell, or None when none was given."""
    prefix = request.config.getoption("--tethy-device-shell")
    return DeviceShell(prefix) if prefix else None


@pytest.fixture(scope="session")
def destructive(request):
    return request.config.getoption("--tethy-destructive")


# The pairing the suite stores: plain ASCII, no key characters the device escapes.
TEST_PAIRING = {"essid": "tethy-conformance", "wifisec": "wpa2psk/aes", "psk": "conform42",
                "target_addr": "192.168.10.2"}
# 3202's members and the 1101 keys they came from.
PAIR_KEYS = (("WIFISSID", "essid"), ("WIFISEC", "wifisec"), ("WIFIPWD", "psk"),
             ("TARGETADDR", "target_addr"), ("AUTO_PRESENTING", "auto_present"))


def unescape_key(stored):
    """A pre-shared key as 1101 took it, from the form 3202 shows: each backslash stored as four,
    a backslash before each of " ` $ & / |."""
    out, i = [], 0
    while i < len(stored):
        if stored.startswith("\\" * 4, i):
            out.append("\\")
            i += 4
        elif stored[i] == "\\" and i + 1 < len(stored) and stored[i + 1] in "\"`$&/|":
            out.append(stored[i + 1])
            i += 2
        else:
            out.append(stored[i])
            i += 1
    return "".join(out)


class Pairing:
    """The pairing found on the device, read before the first check that pairs, and put back
    at the end of the run where 1101 can store it again."""

    def __init__(self, device):
        self.device = device
        reply = device.request(3201)
        self.found = reply.members if reply.code == 3202 else None

    def payload(self, **changes):
        members = dict(TEST_PAIRING, **changes)
        return tethy.make_payload({k: v for k, v in members.items() if v is not None})

    def restore(self):
        if not self.found:
            return "nothing was stored before: the suite's pairing stays"
        members = {key: self.found[name] for name, key in PAIR_KEYS if name in self.found}
        if self.found.get("KEYMGMT") == "NONE":
            members["wifisec"] = "none"
        if "psk" in members:
            members["psk"] = unescape_key(members["psk"])
        try:
            reply = self.device.request(1101, members)
        except ValueError as e:
            return "the pairing found cannot be sent again: %s" % e
        return None if reply.code == 1102 else "putting the pairing back answered %d" % reply.code


@pytest.fixture(scope="session")
def pairing(device):
    p = Pairing(device)
    yield p
    if device.peer is not None:
        problem = p.restore()
        if problem:
            print("pairing: " + problem)
