# SPDX-License-Identifier: Apache-2.0
# The document's examples, read from its tables: the request bytes in one write, the reply
# compared byte for byte, each in the situation its row names (set up through --device-shell),
# in the document's order; a row without reply is followed by the gap and a 1001.
import json
import shlex
import time

import pytest

from . import examples as doc_examples

SECTION = "The commands"

# Requests that change nothing stored and leave the link as it is.
READ_ONLY = (1001, 1401, 1711, 1801, 1901, 2001, 2101, 2201, 2401, 3001, 3201)
# Device facts: where the device keeps each, and the one member of its reply.
FACTS = {
    1711: ("/sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration",
           "usb_adb"),
    1801: ("/etc/version", "RK_VERSION"),
    1901: ("/etc/version", "RK_MODEL"),
    2001: ("/sys/class/net/wlan0/address", "MAC_ADDR"),
    2101: ("/proc/cpuinfo", "SerialNum"),
    2201: ("/sys/bus/i2c/devices/2-002b/fw_version", "LT7911_VER"),
}
INI = "/userdata/cfg/target.ini"
HDP = "/sys/bus/i2c/devices/2-002b/rx_hdp"
# The simulated appliance's scenario and records, seen from inside it.
SCENARIO = "/sim/scenario"
LED_LOG = "/sim/led.log"
# Situations that rewrite the device's files (put back after the row).
FILE_SITUATIONS = {
    "no RK_VERSION line": ("/etc/version", lambda old: b"".join(
        line for line in old.splitlines(True) if not line.startswith(b"RK_VERSION="))),
    "no MAC address file": ("/sys/class/net/wlan0/address", lambda old: None),
    "no Serial line in cpuinfo": ("/proc/cpuinfo", lambda old: b"processor\t: 0\n"),
    "no LT7911 version file": ("/sys/bus/i2c/devices/2-002b/fw_version", lambda old: None),
}
# Situations that follow from the row before: it must have passed.
FOLLOWS = ("after the reboot that follows", "the tool still running", "after the tool succeeded",
           "after the tool failed", "DP, no Zelk")
# Situations only the simulated appliance's scenario sets up.
SCENARIO_SITUATIONS = {
    "the update script applies the update": ["UPDATE=apply"],
    "the update script does not apply it": ["UPDATE=none"],
    "fw.bin and fw.md5 in the image, a slow tool": ["LT7911_RELEASE=lt-ok"],
    "a tool that will fail": ["LT7911_RELEASE=lt-fail", "LT7911_STATUS=1"],
}
BACK_AFTER_GADGET = 60
BACK_AFTER_REBOOT = 600


def _document(config):
    path = config.getoption("--tethy-doc")
    if not path:
        return None, "no protocol reference given (--doc PATH)"
    try:
        with open(path, encoding="utf-8") as f:
            return f.read(), path
    except OSError as e:
        return None, "cannot read the protocol reference: %s" % e


def _destructive(ex):
    """Rows that change the device: every request but the reads, every situation set up."""
    return ex.code not in READ_ONLY or ex.situation != ""


def pytest_generate_tests(metafunc):
    if "example" not in metafunc.fixturenames:
        return
    text, where = _document(metafunc.config)
    if text is None:
        metafunc.parametrize("example", [pytest.param(where, id="the document")])
        return
    params = []
    for i, ex in enumerate(doc_examples.parse(text)):
        ex.index = i
        marks = [pytest.mark.section(ex.section)]
        # A situation the suite does not know fails in every mode.
        if _destructive(ex) and ex.situation in KNOWN:
            marks.append(pytest.mark.destructive)
        params.append(pytest.param(ex, id="%02d %s" % (i + 1, ex.name()), marks=marks))
    metafunc.parametrize("example", params)


@pytest.mark.section("Command table")
def test_every_code_of_the_command_table_has_an_example(request):
    text, where = _document(request.config)
    assert text is not None, where
    sent = {ex.code for ex in doc_examples.parse(text)}
    assert [c for c in doc_examples.table_codes(text) if c not in sent] == []


class State:
    """What the rows leave for the ones after them."""

    def __init__(self):
        self.passed = set()
        self.first_pairing = None  # target.ini as the first 1101 example leaves it
        self.first_request = None  # that example's request
        self.scenario = None  # the scenario before the rows changed it
        self.adb_found = None


@pytest.fixture(scope="module")
def state(device, shell):
    s = State()
    yield s
    if s.scenario is not None:
        shell.write(SCENARIO, s.scenario)


def fact_value(shell, code):
    """The value the device's own file gives, as the document describes it (None: the
    failure code)."""
    path, member = FACTS[code]
    content = shell.read(path)
    if content is None:
        return ""
    if code == 1711:
        return "true" if b"adb" in content.split(b"\n")[0] else "false"
    if code in (1801, 1901):
        marker = member.encode() + b"="
        lines = [line for line in content.split(b"\n") if marker in line]
        value = lines[0].split(b"=", 1)[1].decode() if lines else ""
        return value or None
    if code == 2101:
        lines = [line.split() for line in content.split(b"\n") if b"Serial" in line]
        return lines[-1][2].decode() if lines and len(lines[-1]) > 2 else ""
    if code == 2001:
        return content.split(b"\n")[0][:17].decode()
    # 2201: up to 11 characters of the first line, its line end kept when shorter
    first = content.split(b"\n")[0]
    return first[:11].decode() + ("\n" if len(first) < 11 and b"\n" in content else "")


def expected_fact(shell, ex):
    """The documented reply, with the device's own value in place of the document's where
    they differ (a camera is no simulated appliance)."""
    member = FACTS[ex.code][1]
    value = fact_value(shell, ex.code)
    if value is None:
        return (ex.code + 2).to_bytes(2, "little")

    def encoded(v):
        return json.dumps(v, ensure_ascii=False)[1:-1].encode()

    prefix = ex.reply[:2] + b'#{"' + member.encode() + b'":"'
    documented = json.loads(ex.reply[3:].decode())[member]
    assert ex.reply == prefix + encoded(documented) + b'"}', "the example's reply is no %s" % member
    return prefix + encoded(value) + b'"}'


def led_states(shell):
    if shell is None or not shell.ok("test -r %s" % LED_LOG):
        return None
    return shell.read(LED_LOG).split()


def daemon_pid(shell):
    if shell is None:
        return None
    return shell.run("pidof tethyd", check=False).stdout.strip() or None


def upgrade_ends(device, timeout=30):
    """Asks 2401 until the upgrade no longer runs, as a peer does."""
    deadline = time.monotonic() + timeout
    while device.request(2401).code == 2404:
        assert time.monotonic() < deadline, "2401 still answers 2404 after %d s" % timeout
        time.sleep(0.2)


KNOWN = set(FILE_SITUATIONS) | set(SCENARIO_SITUATIONS) | set(FOLLOWS) | {
    "", "the first 1101 example stored", "nothing stored", "no DP", "DP, Zelk running"}


def situation(ex, device, shell, state):
    """Puts the device into the state the row names; returns how to put back what it changed."""
    sit = ex.situation
    if sit not in KNOWN:
        pytest.fail("the suite does not know the situation [%s]" % sit)
    if sit in FOLLOWS and ex.index - 1 not in state.passed:
        pytest.skip("follows the example before it, which did not pass")
    if sit == "the first 1101 example stored":
        if state.first_request is None:
            pytest.skip("the first 1101 example did not pass")
        if shell is not None and state.first_pairing is not None:
            shell.write(INI, state.first_pairing)
        else:
            assert device.request(1101, state.first_request).code == 1102
        return None
    if sit == "" and ex.code not in FACTS:
        return None
    if shell is None:
        pytest.skip("needs --device-shell (%s)" % (sit or "the device's own value"))
    if sit in FILE_SITUATIONS:
        path, change = FILE_SITUATIONS[sit]
        old = shell.read(path)
        if old is None:
            pytest.skip("the device has no %s" % path)
        try:
            shell.write(path, change(old))
        except RuntimeError as e:
            pytest.skip("cannot set up [%s] on this device: %s" % (sit, e))
        return lambda: shell.write(path, old)
    if sit in SCENARIO_SITUATIONS or sit.startswith("after the tool"):
        if not shell.ok("test -w %s" % SCENARIO):
            pytest.skip("[%s]: only the simulated appliance's scenario sets it up" % sit)
        if state.scenario is None:
            state.scenario = shell.read(SCENARIO)
    if sit in SCENARIO_SITUATIONS:
        if sit.startswith("fw.bin"):
            # What a peer puts into the shared image over USB mass storage.
            shell.run("cd /tmp && head -c 4096 /dev/urandom >fw.bin && md5sum fw.bin >fw.md5 && "
                      "MTOOLS_SKIP_CHECK=1 mcopy -o -i /userdata/ums_shared.img fw.bin fw.md5 :: && "
                      "rm -f fw.bin fw.md5 /sim/lt-ok /sim/lt-fail")
        shell.run(" && ".join("echo %s >>%s" % (shlex.quote(kv), SCENARIO)
                              for kv in SCENARIO_SITUATIONS[sit]))
    elif sit == "after the tool succeeded":
        shell.run("touch /sim/lt-ok")
        upgrade_ends(device)
    elif sit == "after the tool failed":
        shell.run("touch /sim/lt-fail")
        upgrade_ends(device)
    elif sit == "nothing stored":
        shell.write(INI, None)
    elif sit in ("no DP", "DP, Zelk running"):
        try:
            shell.write(HDP, b"1" if sit.startswith("DP") else b"0")
        except RuntimeError as e:
            pytest.skip("cannot set up [%s] on this device: %s" % (sit, e))
    if sit == "DP, Zelk running":
        assert shell.ok("pidof Zelk"), "no main application Zelk runs on the device"
    if sit == "DP, no Zelk":
        assert not shell.ok("pidof Zelk"), "the main application still runs"
    return None


def reply_timeout(ex):
    if ex.code == 2801:
        return 20.0
    if ex.code == 1101 or ex.request is None:
        return 8.0  # a pairing's 3 s pause, the old protocol's pairing too
    return 5.0


def report_after_reboot(device):
    """The 1202/1203 report, read after the reboot without a flush."""
    device.close()
    time.sleep(1.0)
    device.reopen(BACK_AFTER_REBOOT)
    deadline = time.monotonic() + BACK_AFTER_REBOOT
    while True:
        try:
            return device.report(max(1.0, deadline - time.monotonic()))
        except ConnectionError:
            device.reopen(deadline - time.monotonic())


def test_example(device, shell, state, request, example):
    if isinstance(example, str):
        pytest.fail(example)
    ex = example
    if ex.code in (1101, 3301) or ex.request is None and ex.text:
        request.getfixturevalue("pairing")  # put back at the end of the run
    if ex.code in (1501, 1601, 1701) and state.adb_found is None:
        state.adb_found = device.request(1711).members["usb_adb"]
    restore = situation(ex, device, shell, state)
    try:
        own = ex.code in FACTS and not ex.situation
        expected = expected_fact(shell, ex) if own else ex.reply
        ini_before = shell.read(INI) if shell is not None and ex.code == 1101 else None
        pair_before = device.request(3201) if ex.code == 1101 else None
        leds_before = led_states(shell)
        daemon_before = daemon_pid(shell) if ex.code in (1501, 1601, 1701) else None
        if ex.reply is None:
            # The gap after a request without reply, then one 1001 and nothing before its 1002.
            assert device.raw(ex.data, timeout=0.5) == b""
            time.sleep(0.2)
            assert device.request(1001, timeout=30).code == 1002
            assert device.unexpected() == []
        elif ex.request is None and not ex.text:
            # An unasked report after the reboot the row before started.
            report = report_after_reboot(device)
            got = report.code.to_bytes(2, "little") + report.text.encode()
            assert got == expected, "got [%s], expected [%s]" % (got.hex(" "), expected.hex(" "))
        else:
            got = device.raw(ex.data, timeout=reply_timeout(ex))
            assert got == expected, "got [%s], expected [%s]" % (got.hex(" "), expected.hex(" "))
        after(ex, device, shell, state, ini_before, pair_before, leds_before)
        if daemon_before and ex.reply == (ex.code + 1).to_bytes(2, "little"):
            # 1501 and 1601 restart the daemon; 1701 keeps it.
            now = daemon_pid(shell)
            assert (now == daemon_before) == (ex.code == 1701), "tethyd %s, then %s" % (
                daemon_before, now)
    finally:
        if restore is not None:
            restore()
    state.passed.add(ex.index)


def after(ex, device, shell, state, ini_before, pair_before, leds_before):
    """What the document says of the time after the reply, and the claims a row makes beside
    the bytes."""
    ok = ex.code is not None and ex.reply == (ex.code + 1).to_bytes(2, "little")
    if ex.code == 1101 and ok and state.first_request is None:
        state.first_request = ex.text.encode()
        state.first_pairing = shell.read(INI) if shell is not None else None
    if ex.code == 1101 and not ex.text.startswith("#{") or ex.text == '#{"essid":#not json':
        # No piece parses: nothing paired, no LED signal, target.ini untouched.
        if ini_before is not None:
            assert shell.read(INI) == ini_before, "target.ini changed"
        after_pair = device.request(3201)
        assert (after_pair.code, after_pair.text) == (pair_before.code, pair_before.text)
        if leds_before is not None:
            assert led_states(shell) == leds_before, "an LED state was signalled"
    if ex.code == 1301:
        # A 1002 shortly after 1302 proves nothing: the old daemon still reads for 2 s.
        time.sleep(3)
        device.reopen(BACK_AFTER_REBOOT)
    if ex.code in (1501, 1601, 1701) and ok:
        time.sleep(1.5)  # the second after the reply goes to the port that is about to close
        device.reopen(BACK_AFTER_GADGET)
    if ex.text == '#{"usb_ums":"true"}':
        if shell is not None:
            assert shell.read(FACTS[1711][0]).split() == [b"acm_ums"]
        assert device.request(1711).members == {"usb_adb": "false"}
        # The functions as found, for the rows after.
        reply = device.request(1701, {"usb_adb": state.adb_found, "usb_ums": "false"})
        assert reply.code == 1702
        time.sleep(1.5)
        device.reopen(BACK_AFTER_GADGET)
    if ex.text == '#{"auto_present":1}':
        assert "AUTO_PRESENTING" not in device.request(3201).members
    if "wpa3sae" in ex.text:
        assert "WIFIPWD" not in device.request(3201).members
    if ex.text == '{"sync":"","reboot":5,"update":"no"}#' and leds_before is not None:
        deadline = time.monotonic() + 10
        while led_states(shell)[len(leds_before):] != [b"25"]:
            assert time.monotonic() < deadline, "no LED 25 after update \"no\""
            time.sleep(0.1)
