# SPDX-License-Identifier: Apache-2.0
# The Python module tethy against the simulated appliance: opening, every read command, dict
# payloads, a request without reply, the report after an update's reboot, busy and permission
# errors, Ctrl-C during a wait with the port's settings put back.
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import tethy
from conftest import env

READS = {
    1711: {"usb_adb": "true"},
    1801: {"RK_VERSION": "1.0.0.12"},
    1901: {"RK_MODEL": "RV1126B"},
    2001: {"MAC_ADDR": "a4:7b:9d:01:2c:3e"},
    2101: {"SerialNum": "8a3f2c5d9e104b67"},
    2201: {"LT7911_VER": "v1.2.5\n"},
    3001: {"UARTCMD_VER": "v1.11"},
}


def test_every_read_command(appliance):
    with tethy.Peer.open(appliance.peer) as peer:
        reply = peer.request(1001)
        assert (reply.code, reply.command, reply.status, reply.ok, reply.text) == \
            (1002, "alive", "ok", True, "")
        for code, members in READS.items():
            reply = peer.request(code)
            assert (reply.code, reply.ok, reply.members) == (code + 1, True, members)
        reply = peer.request(3201)
        assert (reply.code, reply.status, reply.ok) == (3203, "fail", False)
        assert peer.waiting() == []
    assert peer.closed


def test_dict_payload_escapes_hash(appliance):
    with tethy.Peer.open(appliance.peer) as peer:
        assert peer.request(2111, {"SerialNum": "SN#42"}).code == 2112
        # bytes and str go as they are: here a "#" splits the piece and nothing parses.
        assert peer.request(2111, '#{"SerialNum":"SN#43"}').code == 2113
    assert appliance.exec("vendor_storage", "-r", "VENDOR_SN_ID").strip() == "SN#42"


def test_request_without_reply_is_confirmed(appliance):
    with tethy.Peer.open(appliance.peer) as peer:
        reply = peer.request(1211)
        assert reply.confirmed and reply.ok
        assert peer.request(1001).code == 1002


def test_limits_raise_before_sending(appliance):
    with tethy.Peer.open(appliance.peer) as peer:
        with pytest.raises(ValueError):
            peer.request(3301, {"auto_present": "x" * 240})
        with pytest.raises(ValueError):
            peer.request(1001, b"y" * 254)
        with pytest.raises(TimeoutError):
            peer.listen([1202, 1203], 0.3)


def test_busy_and_missing(appliance):
    with tethy.Peer.open(appliance.peer):
        with pytest.raises(tethy.BusyError) as e:
            tethy.Peer.open(appliance.peer)
        assert "busy" in str(e.value)
    with pytest.raises(tethy.OpenError):
        tethy.Peer.open(appliance.peer + ".missing")


@pytest.mark.skipif(os.geteuid() == 0, reason="root may open any node")
def test_permission_error(tmp_path):
    master, slave = os.openpty()
    try:
        name = os.ttyname(slave)
        os.chmod(name, 0)
        with pytest.raises(PermissionError):
            tethy.Peer.open(name)
    finally:
        os.close(slave)
        os.close(master)


def test_report_after_an_update_reboot(appliance):
    appliance.set("UPDATE=apply")
    try:
        with tethy.Peer.open(appliance.peer) as peer:
            assert peer.request(1201).code == 1204
            report = peer.listen([1202, 1203], 120)
            assert (report.code, report.command, report.ok) == (1202, "update", True)
            assert peer.request(1001).code == 1002
    finally:
        appliance.set("UPDATE=none")


CHILD = textwrap.dedent("""
    import sys, termios, time, traceback, tethy
    path = sys.argv[1]
    fd = open(path, "rb", buffering=0)
    before = termios.tcgetattr(fd)
    peer = tethy.Peer.open(path)
    print("waiting", flush=True)
    start = time.monotonic()
    try:
        peer.request(2001, timeout=60)
    except KeyboardInterrupt as e:
        # Where it was raised: in the module's wait, or between two statements.
        where = traceback.extract_tb(e.__traceback__)[-1].name
        print("interrupted %.2f %s" % (time.monotonic() - start, where), flush=True)
    peer.close()
    print("restored" if termios.tcgetattr(fd) == before else "settings changed", flush=True)
""")


def test_ctrl_c_during_a_wait(fake_device, tmp_path):
    import select
    log = tmp_path / "requests"
    device = fake_device("--silent", "2001", "--log", str(log))
    child = subprocess.Popen([sys.executable, "-c", CHILD, device], env=env(),
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "waiting"
        # The request has reached the device: the child waits for its reply (or is about to).
        deadline = time.monotonic() + 20
        while not (log.exists() and "2001" in log.read_text().split()):
            assert time.monotonic() < deadline, "the request never came"
            time.sleep(0.05)
        # Ctrl-C until the child says it was interrupted: one that lands between the write
        # and the wait's poll is seen at the next.
        line = ""
        while not line and time.monotonic() < deadline:
            child.send_signal(signal.SIGINT)
            if select.select([child.stdout], [], [], 0.5)[0]:
                line = child.stdout.readline()
        out = child.stdout.read()  # the buffered rest, up to the child's exit
        child.wait(20)
    finally:
        child.kill()
    words = (line + out).split()
    assert words[0] == "interrupted" and float(words[1]) < 5, line + out
    assert words[2] == "request", line + out  # raised out of the wait
    assert words[3] == "restored", line + out


def test_event_loop_with_fileno_and_step(appliance):
    import select
    with tethy.Peer.open(appliance.peer) as peer:
        # A program's own loop: the request goes out, the program waits on fileno().
        peer.send(tethy.encode_request(1801))
        frames, deadline = [], time.monotonic() + 10
        while not frames and time.monotonic() < deadline:
            wait = peer.next_step_ms()
            select.select([peer.fileno()], [], [], 0.5 if wait < 0 else wait / 1000)
            frames += peer.step()
        assert [(f.code, f.members) for f in frames] == [(1802, READS[1801])]


def test_ports_and_reconnect(appliance):
    listed = [p.device for p in tethy.ports(appliance.peer)]
    assert os.path.realpath(appliance.peer) in [os.path.realpath(d) for d in listed]
    peer = tethy.reconnect(appliance.peer, 5)
    with peer:
        assert peer.request(1001).code == 1002
    with pytest.raises(tethy.OpenError):
        tethy.reconnect(appliance.peer + ".missing", 0.3)


def test_defaults_from_the_command_table():
    assert tethy.default_timeout(1101) > tethy.default_timeout(1001) > 0
    assert tethy.make_payload({"a": "x#y"}) == b'#{"a":"x\\u0023y"}'
    with pytest.raises(ValueError):
        tethy.make_payload({"auto_present": "x" * 240})


def test_threads_each_with_its_own_peer_and_one_peer_shared(fake_device):
    import threading
    devices = [fake_device(), fake_device("--silent", "2001")]
    peers = [tethy.Peer.open(d) for d in devices]
    errors, counts = [], [0, 0]

    def loop(i):
        try:
            for _ in range(100):
                assert peers[i].request(1801).members == READS[1801]
                counts[i] += 1
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=loop, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and counts == [100, 100]
    # One Peer in two threads: the second caller is refused while the first waits.
    waiter = threading.Thread(target=lambda: pytest.raises(TimeoutError, peers[1].request, 2001,
                                                           timeout=3))
    waiter.start()
    deadline = time.monotonic() + 3
    refused = None
    while refused is None and time.monotonic() < deadline:
        try:
            peers[1].request(1001, timeout=0.2)
        except RuntimeError as e:
            refused = e
    waiter.join(10)
    assert refused is not None and "another thread" in str(refused)
    for p in peers:
        p.close()
