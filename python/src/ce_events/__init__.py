# SPDX-License-Identifier: MIT
"""Send events with libce_events, receive and decode them with libce_receive,
and read the datagrams of a capture back with it.

Every call goes through the C libraries (ctypes): the datagrams are the
sender's own, and decode() is the decoder that ce-listen uses, so the
three decode alike. Each argument is checked before the call, where ctypes
would cut a number to its C type's width: a number out of its range raises
OverflowError, a negative or NaN timeout ValueError, a value of the wrong
type TypeError.
"""
from __future__ import annotations

import collections
import contextlib
import ctypes
import errno
import math
import numbers
import operator
import os
import select
import socket
import struct
import threading
import time
from dataclasses import dataclass
from typing import IO, Any, Deque, Iterator, List, Optional, Union

from . import _lib
from ._lib import (CEVENT_HEADER_LEN, CEVENT_PORT, EVENT_TYPE_CEVENT,
                   FRAME_HEADER_LEN, NAME_LEN, RECEIVE_BATCH)

__all__ = [
    "CEVENT_HEADER_LEN", "CEVENT_PORT", "EVENT_TYPE_CEVENT", "FRAME_HEADER_LEN",
    "NAME_LEN", "RECEIVE_BATCH", "Capture", "CaptureError", "Cevent", "Datagram",
    "DecodeError", "Event", "Receiver", "Stats", "decode", "send_cevent",
    "send_event_to_port", "send_to_port",
]

Name = Union[str, bytes, None]
Addr = Optional[bytes]

_U16 = 0xFFFF
_U32 = 0xFFFFFFFF
_INT_MAX = 0x7FFFFFFF
# The longest wait a timeout may ask for: poll(2)'s milliseconds in an int.
_MAX_TIMEOUT_MS = _INT_MAX


def _integer(what: str, value: Any, high: int) -> int:
    """value as an int from 0 to high, before ctypes cuts it to its width."""
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not "
                        f"{type(value).__name__}") from None
    if not 0 <= n <= high:
        raise OverflowError(f"{what} {n} is out of range 0 to {high}")
    return n


def _port(value: Any) -> int:
    return _integer("port", value, _U16)


def _timeout_ms(value: Any) -> int:
    """Seconds (None: no end) as the milliseconds of a wait, -1 for none."""
    if value is None:
        return -1
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"timeout must be seconds or None, not "
                        f"{type(value).__name__}")
    seconds = float(value)
    if math.isnan(seconds) or seconds < 0:
        raise ValueError(f"timeout {value} is not 0 seconds or more")
    if seconds * 1000 > _MAX_TIMEOUT_MS:
        raise OverflowError(f"timeout {value} is longer than the longest wait, "
                            f"{_MAX_TIMEOUT_MS / 1000} seconds")
    return math.ceil(seconds * 1000)


def _bytes(what: str, value: Any) -> bytes:
    """A bytes-like object's bytes; an int or a str is none."""
    try:
        return bytes(memoryview(value))
    except TypeError:
        raise TypeError(f"{what} must be bytes-like, not "
                        f"{type(value).__name__}") from None


def _name_field(name: Name) -> Optional[bytes]:
    """The 16-byte field the library reads all of: NUL-padded, or cut."""
    if name is None:
        return None
    raw = name.encode() if isinstance(name, str) else _bytes("name", name)
    if len(raw) > NAME_LEN:
        raise ValueError(f"name of {len(raw)} bytes, more than {NAME_LEN}")
    return raw.ljust(NAME_LEN, b"\0")


def _addr(addr: Addr) -> Optional[bytes]:
    if addr is None:
        return None
    raw = _bytes("hardware address", addr)
    if len(raw) != 6:
        raise ValueError(f"hardware address of {len(raw)} bytes, not 6")
    return raw


def _data(data: Optional[bytes]) -> tuple:
    raw = b"" if data is None else _bytes("data", data)
    return (raw, len(raw)) if raw else (None, 0)


def _values(names: str, *values: Any) -> List[int]:
    return [_integer(n, v, _U32) for n, v in zip(names.split(), values)]


# ---- send ------------------------------------------------------------------

def send_to_port(port: int, data: bytes) -> None:
    """Sends data unchanged as one UDP datagram to 127.0.0.1:port.

    Raises OSError with the failing step's errno.
    """
    port = _port(port)
    raw = _bytes("data", data)
    if _lib.events().ce_send_to_port(port, raw, len(raw)) != 0:
        _lib.raise_errno("ce_send_to_port")


def send_event_to_port(port: int, name: Name = None, frame_addr: Addr = None,
                       event_addr: Addr = None, value1: int = 0,
                       value2: int = 0, value3: int = 0, event_type: int = 0,
                       data: Optional[bytes] = None) -> None:
    """Sends one event frame to 127.0.0.1:port; as the library, silently."""
    port = _port(port)
    values = _values("value1 value2 value3 event_type", value1, value2,
                     value3, event_type)
    args = (_name_field(name), _addr(frame_addr), _addr(event_addr))
    buf, n = _data(data)
    _lib.events().ce_send_event_to_port(port, *args, *values, buf, n)


def send_cevent(name: Name = None, frame_addr: Addr = None,
                event_addr: Addr = None, value1: int = 0, value2: int = 0,
                value3: int = 0, type: int = 0, param1: int = 0,
                param2: int = 0, param3: int = 0,
                data: Optional[bytes] = None) -> None:
    """Sends one cevent, stamped with the real-time clock, to port 52032."""
    args = (_name_field(name), _addr(frame_addr), _addr(event_addr))
    values = _values("value1 value2 value3", value1, value2, value3)
    cevent_type = _integer("type", type, _U16)
    params = _values("param1 param2 param3", param1, param2, param3)
    buf, n = _data(data)
    _lib.events().ce_send_cevent(*args, *values, cevent_type, *params, buf, n)


# ---- decode ----------------------------------------------------------------

@dataclass(frozen=True)
class Cevent:
    version: int
    length: int
    type: int
    data_offset: int
    param1: int
    param2: int
    param3: int
    reserved: int
    timestamp_ms: int
    data: bytes


@dataclass(frozen=True)
class Event:
    dst_addr: bytes
    src_addr: bytes
    flags: int
    event_type: int
    value1: int
    value2: int
    value3: int
    data_len: int
    event_addr: bytes
    name_field: bytes  # all 16 bytes, the NUL padding included
    name: bytes        # the bytes before the first NUL
    reserved1: int
    reserved2: int
    data: bytes
    cevent: Optional[Cevent]


class DecodeError(ValueError):
    """A datagram the library could not have sent: fault is its code, name
    its words (ce_fault_name)."""

    def __init__(self, fault: int, name: str) -> None:
        super().__init__(name)
        self.fault = fault
        self.name = name


def fault_name(fault: int) -> str:
    n = operator.index(fault)
    if not -_INT_MAX - 1 <= n <= _INT_MAX:
        return "unknown fault"
    return _lib.receive().ce_fault_name(n).decode()


def decode(datagram: bytes) -> Event:
    """Decodes one datagram's bytes (any bytes-like object); raises
    DecodeError for a refusal."""
    raw = _bytes("datagram", datagram)
    buf = ctypes.create_string_buffer(raw, len(raw) or 1)
    base = ctypes.addressof(buf)
    view = _lib.EventView()
    fault = _lib.receive().ce_decode(buf, len(raw), ctypes.byref(view))
    if fault != 0:
        raise DecodeError(fault, fault_name(fault))

    def span(pointer: Optional[int], n: int) -> bytes:
        start = (pointer or base) - base
        return raw[start:start + n]

    cevent = None
    if view.is_cevent:
        c = view.cevent
        cevent = Cevent(c.version, c.length, c.type, c.data_offset, c.param1,
                        c.param2, c.param3, c.reserved, c.timestamp_ms,
                        span(c.data, c.data_len))
    name_field = bytes(view.name)
    return Event(bytes(view.dst_addr), bytes(view.src_addr), view.flags,
                 view.event_type, view.value1, view.value2, view.value3,
                 view.data_len, bytes(view.event_addr), name_field,
                 name_field[:view.name_len], view.reserved1, view.reserved2,
                 span(view.data, view.data_len), cevent)


# ---- receive ---------------------------------------------------------------

@dataclass(frozen=True)
class Datagram:
    data: bytes     # as received (all of it: a datagram fits whole), or as a
                    # capture kept it (no longer than its snap length)
    length: int     # as sent
    time: float     # seconds since 1970, CLOCK_REALTIME when taken
    time_ns: int    # the same in nanoseconds
    sender: tuple   # (host, port); ("0.0.0.0", 0) where a capture does not say


def _datagram(d: _lib.DatagramView) -> Datagram:
    host = socket.inet_ntoa(bytes(d.from_.sin_addr))
    port = struct.unpack("!H", bytes(d.from_.sin_port))[0]
    ns = d.time_sec * 1_000_000_000 + d.time_nsec
    return Datagram(ctypes.string_at(d.bytes, d.caplen), d.len, ns / 1e9, ns,
                    (host, port))


@dataclass(frozen=True)
class Stats:
    received: int
    kernel_lost: int


class _Closed(ValueError):
    """The receiver was closed, before the call or while it waited."""

    def __init__(self) -> None:
        super().__init__("the receiver is closed")


class Receiver:
    """A receiver on 127.0.0.1:port (0: a free one), or on a socket handed
    over (fd). Iterating waits for datagrams, timeout seconds each (None:
    for ever); the iteration ends when one does not come in time, or once
    the receiver is closed.

    fd is a UDP socket bound to 127.0.0.1, as a service manager hands one
    over. The receiver takes a duplicate of it, as Capture does, so fd stays
    the caller's to close; a socket that another receiver holds already is
    refused (OSError, EBUSY).

    Threads may share a Receiver: one read at a time takes a batch, so each
    datagram goes to one reader, whole, while the others wait their turn.
    close() from another thread wakes a reader that waits; its iteration
    ends, and read() or receive() raises ValueError (closed)."""

    def __init__(self, port: int = 0, rcvbuf: int = 0, fd: Optional[int] = None,
                 timeout: Optional[float] = None) -> None:
        # What close() and __del__ look at, before anything can fail.
        self._handle: Optional[int] = None
        self._closing = False
        self._wake_r: Optional[int] = None
        self._wake_w: Optional[int] = None
        # _reader: one read at a time, held across its wait and its batch;
        # _call: around each call into the C receiver, and around its close.
        # A thread holding _call never waits for _reader.
        self._reader = threading.RLock()
        self._call = threading.RLock()
        self._pending: Deque[Datagram] = collections.deque()
        self.timeout = timeout
        port = _port(port)
        rcvbuf = _integer("rcvbuf", rcvbuf, _INT_MAX)
        lib = _lib.receive()
        if fd is None:
            handle = lib.ce_receiver_open(port, rcvbuf)
            if not handle:
                _lib.raise_errno("ce_receiver_open")
        else:
            # Its own copy, which the receiver closes: fd stays the caller's.
            own = os.dup(_integer("fd", fd, _INT_MAX))
            handle = lib.ce_receiver_adopt(own, rcvbuf)
            if not handle:
                err = ctypes.get_errno()
                os.close(own)
                raise OSError(err, f"ce_receiver_adopt: {os.strerror(err)}")
        self._handle = handle
        self._port = lib.ce_receiver_port(handle)
        self._fd = lib.ce_receiver_fd(handle)
        self._batch = (_lib.DatagramView * RECEIVE_BATCH)()
        # A byte written to the pipe ends every wait; it is never taken out.
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_w, False)
        self._poll = select.poll()
        self._poll.register(self._fd, select.POLLIN)
        self._poll.register(self._wake_r, select.POLLIN)

    @property
    def timeout(self) -> Optional[float]:
        return self._timeout

    @timeout.setter
    def timeout(self, value: Optional[float]) -> None:
        _timeout_ms(value)
        self._timeout = value

    def _live(self) -> None:
        if self._closing or self._handle is None:
            raise _Closed()

    @property
    def port(self) -> int:
        self._live()
        return self._port

    def fileno(self) -> int:
        """One descriptor that polls readable while a datagram waits."""
        self._live()
        return self._fd

    def read(self, max: int = RECEIVE_BATCH,
             timeout: Optional[float] = 0) -> List[Datagram]:
        """The datagrams waiting, up to max (above RECEIVE_BATCH: that
        many); waits timeout seconds at most for the first (None: until one
        comes). [] when none came."""
        count = min(_integer("max", max, _INT_MAX), RECEIVE_BATCH)
        if count == 0:
            raise ValueError("max must be 1 or more")
        ms = _timeout_ms(timeout)
        with self._holding(self._reader):
            return self._take(count, ms)

    def receive(self, timeout: Optional[float] = None) -> Optional[Datagram]:
        """The next datagram, or None once timeout seconds have passed."""
        ms = _timeout_ms(timeout)
        with self._holding(self._reader):
            if not self._pending:
                self._pending.extend(self._take(RECEIVE_BATCH, ms))
            return self._pending.popleft() if self._pending else None

    def stats(self) -> Stats:
        s = _lib.ReceiveStats()
        with self._holding(self._call) as handle:
            if _lib.receive().ce_receiver_stats(handle, ctypes.byref(s)) != 0:
                _lib.raise_errno("ce_receiver_stats")
        return Stats(s.received, s.kernel_lost)

    def close(self) -> None:
        """Closes the receiver, from any thread; a reader waiting in another
        is woken, and returns before the receiver is freed. From a signal's
        handler that runs inside this thread's own read or call, the
        closing is left to that read or call, which ends with it."""
        self._closing = True
        with self._call:
            if self._wake_w is not None:
                try:
                    os.write(self._wake_w, b"\0")
                except BlockingIOError:
                    pass  # a byte is there already
        if self._reader._is_owned() or self._call._is_owned():
            return
        with self._reader, self._call:
            self._release()

    def _release(self) -> None:
        """Frees it all; under both locks, so that no read waits or calls."""
        if self._handle is not None:
            _lib.receive().ce_receiver_close(self._handle)
            self._handle = None
        for fd in (self._wake_r, self._wake_w):
            if fd is not None:
                os.close(fd)
        self._wake_r = self._wake_w = None
        self._pending.clear()

    @contextlib.contextmanager
    def _holding(self, lock: Any) -> Iterator[int]:
        """lock held, the receiver open: its handle. On the way out of the
        outermost, the closing left to it."""
        lock.acquire()
        try:
            self._live()
            assert self._handle is not None
            yield self._handle
        finally:
            lock.release()
            if (self._closing and not self._reader._is_owned()
                    and not self._call._is_owned()
                    and self._reader.acquire(blocking=False)):
                # Else a read in another thread holds it, and closes it so.
                try:
                    with self._call:
                        self._release()
                finally:
                    self._reader.release()

    def _take(self, count: int, ms: int) -> List[Datagram]:
        """Up to count datagrams, waiting ms at most for the first (-1: no
        end); under the reader's lock."""
        deadline = None if ms < 0 else time.monotonic() + ms / 1000
        while True:
            with self._holding(self._call) as handle:
                n = _lib.receive().ce_receiver_read(handle, self._batch, count, 0)
                if n < 0:
                    _lib.raise_errno("ce_receiver_read")
                # Copied out before the next read reuses the room.
                got = [_datagram(d) for d in self._batch[:n]]
            if got or ms == 0:
                return got
            left = -1
            if deadline is not None:
                left = math.ceil((deadline - time.monotonic()) * 1000)
                if left <= 0:
                    return []
            # A signal's handler runs in here; raising, it ends the wait.
            self._poll.poll(left)

    def __iter__(self) -> Iterator[Datagram]:
        while True:
            try:
                d = self.receive(self.timeout)
            except _Closed:
                return
            if d is None:
                return
            yield d

    def __enter__(self) -> "Receiver":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if hasattr(self, "_call"):
            self.close()


# ---- read captures ---------------------------------------------------------

class CaptureError(ValueError):
    """A capture refused: not a capture, a record whose headers make no
    sense, or a file that ends inside one; the words are ce-listen's
    ("record 2 (byte 177): truncated: the file ends 100 bytes into it")."""


class Capture:
    """The datagrams of a capture file, pcap or pcapng: in ce-listen's own
    (--pcap), each datagram it received, with its sender and time; in any
    other capture of the loopback interface, the UDP datagrams to port
    (0: to any port).

    source is a path, or a file object or descriptor open for reading
    (a file, a pipe, standard input), read from where it stands; a file
    object or descriptor stays the caller's to close. Iterating yields
    each Datagram to the end of the capture and raises CaptureError for a
    malformed one, after the datagrams before the fault."""

    def __init__(self, source: Union[str, bytes, "os.PathLike[str]", int, IO[bytes]],
                 port: int = CEVENT_PORT) -> None:
        self._handle: Optional[int] = None
        port = _port(port)
        lib = _lib.receive()
        if isinstance(source, (str, bytes, os.PathLike)):
            path = os.fsencode(source)
            if b"\0" in path:
                raise ValueError("embedded null byte")  # as open() says
            handle = lib.ce_capture_open(path, port)
            if not handle:
                _lib.raise_errno(f"ce_capture_open {os.fsdecode(source)}")
        else:
            # The capture closes the descriptor it reads: its own copy.
            fd = os.dup(source if isinstance(source, int) else source.fileno())
            handle = lib.ce_capture_open_fd(fd, port)
            if not handle:
                err = ctypes.get_errno()
                os.close(fd)
                raise OSError(err, f"ce_capture_open_fd: {os.strerror(err)}")
        self._handle = handle
        self._view = _lib.DatagramView()

    def _live(self) -> int:
        if self._handle is None:
            raise ValueError("the capture is closed")
        return self._handle

    def next(self) -> Optional[Datagram]:
        """The next datagram, or None at the end of the capture."""
        lib = _lib.receive()
        while True:
            n = lib.ce_capture_next(self._live(), ctypes.byref(self._view))
            if n >= 0 or ctypes.get_errno() != errno.EINTR:
                break
        if n == 0:
            return None
        if n < 0:
            if ctypes.get_errno() == errno.EBADMSG:
                raise CaptureError(lib.ce_capture_error(self._handle).decode(
                    errors="replace"))
            _lib.raise_errno("ce_capture_next")
        return _datagram(self._view)

    def close(self) -> None:
        if self._handle is not None:
            _lib.receive().ce_capture_close(self._handle)
            self._handle = None

    def __iter__(self) -> Iterator[Datagram]:
        while True:
            d = self.next()
            if d is None:
                return
            yield d

    def __enter__(self) -> "Capture":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()
