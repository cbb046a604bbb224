# SPDX-License-Identifier: Apache-2.0
# The peer's side of the appliance's serial link for Python, on the peer library (tethy._tethy):
# open a port, send requests, get replies decoded against the command table, hear reports.
"""Speak the tethy appliance's serial link.

    import tethy
    with tethy.Peer.open("/dev/ttyACM0") as peer:
        reply = peer.request(1801)
        print(reply.code, reply.members)

One Peer is used by one thread at a time (another thread's call meanwhile raises
RuntimeError); Peers on different ports are independent. Waits
release the GIL; no signal handler is installed, and Ctrl-C during a wait raises
KeyboardInterrupt (the port's settings are put back when the Peer is closed).
"""
import functools
import os

from . import _tethy

__all__ = [
    "Peer", "Reply", "Frame", "Port", "Error", "OpenError", "BusyError", "TooLongError",
    "ports", "reconnect", "make_payload", "encode_request", "default_timeout", "meaning", "MAX_REQUEST_BYTES",
    "MAX_REPLY_BYTES", "DEFAULT_BAUD",
]

DEFAULT_BAUD = 1500000
# One read on the device's side is one request: code and payload together.
MAX_REQUEST_BYTES = _tethy.MAX_REQUEST_BYTES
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
        self.command, self.status, outcome = _meaning(code) if code else (None, None, "")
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


# The table never changes: each code is looked up once.
_meaning = functools.lru_cache(maxsize=None)(meaning)


def make_payload(members):
    """A request payload from a dict of strings: "#" and one compact JSON object, with "#"
    inside it written as \\u0023 (the device splits pieces at every "#"). ValueError when a
    request with it would be over MAX_REQUEST_BYTES."""
    items = []
    for k, v in members.items():
        if not isinstance(k, str) or not isinstance(v, str):
            raise TypeError("payload members are strings; send bytes for any other JSON")
        items.append((k.encode("utf-8"), v.encode("utf-8")))
    data, problem = _tethy.payload(items)
    if data is None:
        raise ValueError(problem)
    return data


def encode_request(code, payload=b""):
    """A request's bytes: the code, low byte first, then the payload as it is."""
    return code.to_bytes(2, "little") + bytes(payload)


def default_timeout(code, after_restart=False):
    """Seconds a request with `code` is given for its reply by default (the command table's)."""
    return _tethy.default_timeout(code, after_restart)


def _raise_for(result, error, code):
    if result == "timeout":
        raise TimeoutError(error or "no reply to %d in time" % code)
    if result in ("hangup", "writefailed"):
        raise ConnectionError(error or "the link went away")
    if result == "toolong":
        raise TooLongError(error or "a reply over %d bytes" % MAX_REPLY_BYTES)
    if result == "requesttoolong":
        raise ValueError(error)
    raise Error("%s: %s" % (result, error))


def _open_error(why, message):
    if why == "busy":
        return BusyError(message)
    if why == "permission":
        return OpenPermissionError(message)
    return OpenError(message)


class Peer:
    """An open port. Use Peer.open(); close() or the with block puts the port back."""

    def __init__(self, port):
        self._port = port
        self.pushed_out = 0
        self.stray_bytes = 0

    @classmethod
    def open(cls, device, baud=DEFAULT_BAUD):
        port, why, message = _tethy.Port.open(os.fspath(device), baud)
        if port is None:
            raise _open_error(why, message)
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

    def fileno(self):
        """The port's descriptor for a program's own select/poll loop (readable: step() has
        something). It stays the Peer's: never read, write or close it."""
        return self._port.fileno()

    def step(self):
        """Takes what is readable without waiting; returns the frames it completed."""
        frames, hung_up, error = self._port.step()
        if hung_up:
            raise ConnectionError(error or "the link went away")
        return [Frame(*f) for f in frames]

    def next_step_ms(self):
        """How long a poll may wait before step() is due although the port stays quiet."""
        return self._port.next_step_ms()

    def request(self, code, payload=None, timeout=None):
        """Sends one request and returns its Reply. payload: bytes or str as they are, or a
        dict of strings (see tethy.make_payload). Unasked frames that come meanwhile wait in
        waiting(). timeout: seconds, by default the command table's for the code."""
        if payload is None:
            data = b""
        elif isinstance(payload, dict):
            data = make_payload(payload)
        elif isinstance(payload, str):
            data = payload.encode("utf-8")
        else:
            data = bytes(payload)
        result, reply, _, error = self._port.request(code, data, -1 if timeout is None else timeout)
        if result == "reply":
            return Reply(*reply)
        if result == "confirmed":
            return Reply(0, confirmed=True)
        _raise_for(result, error, code)

    def send(self, data, timeout=1.0):
        """Sends bytes as they are, in one write, and waits for nothing (see step())."""
        result, _, _, error = self._port.send(bytes(data), timeout)
        if result != "sent":
            _raise_for(result, error, 0)

    def send_raw(self, data, timeout=1.0):
        """Sends bytes as one write and returns everything that came until a quiet gap
        (old-protocol text, or bytes that are no request)."""
        result, _, raw, error = self._port.burst(bytes(data), timeout)
        if result in ("burst", "timeout"):
            return raw
        _raise_for(result, error, 0)

    def waiting(self):
        """The frames the device sent that no call asked for, taken off the queue."""
        frames, pushed_out, stray, _ = self._port.waiting()
        self.pushed_out += pushed_out
        self.stray_bytes += stray
        return [Frame(*f) for f in frames]

    def listen(self, codes, timeout):
        """Sends nothing; waits for a frame with one of `codes` (the 1202/1203 report; any code
        when empty), queued ones first. Others stay queued."""
        result, reply, _, error = self._port.listen(list(codes), timeout)
        if result == "reply":
            return Reply(*reply)
        _raise_for(result, error, 0)


class Port:
    """A serial port of this host, as tethy.ports() lists them."""

    __slots__ = ("device", "by_id", "driver", "vendor_id", "product_id", "manufacturer",
                 "product", "serial")

    def __init__(self, **kw):
        for k in self.__slots__:
            setattr(self, k, kw.get(k, "" if k != "by_id" else []))

    def __repr__(self):
        return "Port(%r)" % self.device


def ports(extra=""):
    """This host's serial ports (with `extra` when it is a terminal not listed, a pty say)."""
    return [Port(**p) for p in _tethy.ports(extra)]


def reconnect(device, timeout, baud=DEFAULT_BAUD):
    """Waits until the device node is back and opens it (after a gadget restart or a reboot):
    a Peer, or the last try's error when the time is up."""
    port, why, message = _tethy.Port.reconnect(os.fspath(device), baud, timeout)
    if port is None:
        raise _open_error(why, message)
    return Peer(port)
