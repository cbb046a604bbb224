# SPDX-License-Identifier: Apache-2.0
# The peer's side of the appliance's serial link for Python, on the peer library (tethy._tethy):
# open a port, send requests, get replies decoded against the command table, hear reports.
"""Speak the tethy appliance's serial link.

    import tethy
    with tethy.Peer.open("/dev/ttyACM0") as peer:
        reply = peer.request(1801)
        print(reply.code, reply.members)

One Peer is used by one thread at a time; Peers on different ports are independent. Waits
release the GIL; no signal handler is installed, and Ctrl-C during a wait raises
KeyboardInterrupt (the port's settings are put back when the Peer is closed).
"""
import json
import os
import time

from . import _tethy

__all__ = [
    "Peer", "Reply", "Frame", "Port", "Error", "OpenError", "BusyError", "TooLongError",
    "ports", "reconnect", "make_payload", "meaning", "MAX_REQUEST_BYTES", "DEFAULT_BAUD",
]

DEFAULT_BAUD = 1500000
# One read on the device's side is one request: code and payload together.
MAX_REQUEST_BYTES = 255
MAX_REPLY_BYTES = _tethy.MAX_REPLY_BYTES


class Error(Exception):
    """Something the link or the device did that the peer did not ask for."""


class OpenError(Error, OSError):
    """The port cannot be opened (the message says why and what to do)."""


class BusyError(OpenError):
    """Another program holds the port."""


class OpenPermissionError(OpenError, PermissionError):
    """This user may not open the port."""


class TooLongError(Error):
    """A reply grew past MAX_REPLY_BYTES and was refused."""


def _text(raw):
    return raw.decode("utf-8", "surrogateescape")


class Frame:
    """One frame the device sent: its code, its text ("#" and JSON, or "") and members."""

    __slots__ = ("code", "text", "members")

    def __init__(self, code, text, members):
        self.code = code
        self.text = _text(text)
        self.members = None if members is None else {_text(k): _text(v) for k, v in members}

    def __repr__(self):
        return "Frame(%d, %r)" % (self.code, self.text)


class Reply(Frame):
    """The answer to a request. command, status and ok come from the command table; confirmed
    is True for a request without reply once the keep-alive after it was answered."""

    __slots__ = ("command", "status", "ok", "confirmed")

    def __init__(self, code, text=b"", members=(), confirmed=False):
        super().__init__(code, text, members)
        self.command, self.status, outcome = _tethy.meaning(code) if code else (None, None, "")
        self.ok = outcome == "success" or confirmed
        self.confirmed = confirmed

    def __repr__(self):
        if self.confirmed:
            return "Reply(confirmed)"
        return "Reply(%d %s %s%s)" % (self.code, self.command, self.status,
                                     " " + self.text if self.text else "")


def meaning(code):
    """(command, status, outcome) of a reply code from the command table."""
    return _tethy.meaning(code)


def make_payload(members):
    """A request payload from a dict: "#" and one compact JSON object, with "#" inside it
    written as \\u0023 (the device splits pieces at every "#")."""
    text = json.dumps(members, separators=(",", ":"), ensure_ascii=False)
    return ("#" + text.replace("#", "\\u0023")).encode("utf-8")


# What a command waits for by default, in seconds: the longest pause the device takes for it
# (docs/protocol.md) with room to spare.
_DEFAULT_TIMEOUT = 3.0
_TIMEOUTS = {1101: 10.0, 1201: 10.0, 1501: 5.0, 1601: 5.0, 1701: 5.0, 2301: 10.0, 2801: 20.0}


def default_timeout(code):
    return _TIMEOUTS.get(code, _DEFAULT_TIMEOUT)


def _raise_for(result, error, code):
    if result == "timeout":
        raise TimeoutError(error or "no reply to %d in time" % code)
    if result in ("hangup", "writefailed"):
        raise ConnectionError(error or "the link went away")
    if result == "toolong":
        raise TooLongError(error or "a reply over %d bytes" % MAX_REPLY_BYTES)
    raise Error("%s: %s" % (result, error))


class Peer:
    """An open port. Use Peer.open(); close() or the with block puts the port back."""

    def __init__(self, port):
        self._port = port
        self._queue = []
        self.pushed_out = 0

    @classmethod
    def open(cls, device, baud=DEFAULT_BAUD):
        port, why, message = _tethy.Port.open(os.fspath(device), baud)
        if port is None:
            if why == "busy":
                raise BusyError(message)
            if why == "permission":
                raise OpenPermissionError(message)
            raise OpenError(message)
        return cls(port)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        self._port.close()

    @property
    def closed(self):
        return self._port.closed

    @property
    def device(self):
        return self._port.device

    def _keep(self, frames, count):
        self._queue.extend(Frame(*f) for f in frames)
        self.pushed_out += max(0, count - len(frames))

    def request(self, code, payload=None, timeout=None):
        """Sends one request and returns its Reply. payload: bytes or str as they are, or a
        dict (see tethy.make_payload). Unasked frames that come meanwhile wait in waiting()."""
        if payload is None:
            data = b""
        elif isinstance(payload, dict):
            data = make_payload(payload)
        elif isinstance(payload, str):
            data = payload.encode("utf-8")
        else:
            data = bytes(payload)
        if 2 + len(data) > MAX_REQUEST_BYTES:
            raise ValueError("a request of %d bytes: the device reads at most %d at a time"
                             % (2 + len(data), MAX_REQUEST_BYTES))
        if timeout is None:
            timeout = default_timeout(code)
        result, reply, _, unasked, count, error = self._port.request(code, data, timeout)
        self._keep(unasked, count)
        if result == "reply":
            return Reply(*reply)
        if result == "confirmed":
            return Reply(0, confirmed=True)
        _raise_for(result, error, code)

    def send_raw(self, data, timeout=1.0):
        """Sends bytes as one write and returns everything that came until a quiet gap
        (old-protocol text, or bytes that are no request)."""
        result, _, raw, unasked, count, error = self._port.burst(bytes(data), timeout)
        self._keep(unasked, count)
        if result in ("burst", "timeout"):
            return raw
        _raise_for(result, error, 0)

    def waiting(self):
        """The frames the device sent that no request asked for (taken off the queue)."""
        frames, count, _ = self._port.waiting()
        self._keep(frames, count)
        out, self._queue = self._queue, []
        return out

    def listen(self, codes, timeout):
        """Waits for one of `codes` (the 1202/1203 report; any code when empty), queued ones
        first."""
        codes = list(codes)
        for i, f in enumerate(self._queue):
            if not codes or f.code in codes:
                del self._queue[i]
                return Reply(f.code, f.text.encode("utf-8", "surrogateescape"),
                             list((f.members or {}).items()))
        result, reply, _, unasked, count, error = self._port.listen(codes, timeout)
        self._keep(unasked, count)
        if result == "reply":
            return Reply(*reply)
        _raise_for(result, error, codes[0] if codes else 0)

    def fileno(self):
        raise NotImplementedError("the port's fd is not offered by this build of the library")


class Port:
    """A serial port of this host, as tethy.ports() lists them."""

    __slots__ = ("device", "by_id", "driver", "vendor_id", "product_id", "manufacturer",
                 "product", "serial")

    def __init__(self, **kw):
        for k in self.__slots__:
            setattr(self, k, kw.get(k, "" if k != "by_id" else []))

    def __repr__(self):
        return "Port(%r)" % self.device


def ports():
    """This host's serial ports."""
    raise NotImplementedError("port listing is not offered by this build of the library")


def reconnect(device, timeout, baud=DEFAULT_BAUD):
    """Waits until the device node is back and opens it (after a gadget restart or a reboot)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return Peer.open(device, baud)
        except OpenError:
            if time.monotonic() >= deadline:
                raise
        time.sleep(0.1)
