# SPDX-License-Identifier: MIT
"""Send events with libce_events, receive and decode them with libce_receive,
and read the datagrams of a capture back with it.

Every call goes through the C libraries (ctypes): the datagrams are the
sender's own, and decode() is the decoder that ce-listen uses, so the
three decode alike.
"""
from __future__ import annotations

import ctypes
import errno
import os
import socket
import struct
from dataclasses import dataclass
from typing import IO, Iterator, List, Optional, Union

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


def _name_field(name: Name) -> Optional[bytes]:
    """The 16-byte field the library reads all of: NUL-padded, or cut."""
    if name is None:
        return None
    raw = name.encode() if isinstance(name, str) else bytes(name)
    if len(raw) > NAME_LEN:
        raise ValueError(f"name of {len(raw)} bytes, more than {NAME_LEN}")
    return raw.ljust(NAME_LEN, b"\0")


def _addr(addr: Addr) -> Optional[bytes]:
    if addr is not None and len(addr) != 6:
        raise ValueError(f"hardware address of {len(addr)} bytes, not 6")
    return None if addr is None else bytes(addr)


def _data(data: Optional[bytes]) -> tuple:
    if not data:
        return None, 0
    return bytes(data), len(data)


# ---- send ------------------------------------------------------------------

def send_to_port(port: int, data: bytes) -> None:
    """Sends data unchanged as one UDP datagram to 127.0.0.1:port.

    Raises OSError with the failing step's errno.
    """
    if _lib.events().ce_send_to_port(port, bytes(data), len(data)) != 0:
        _lib.raise_errno("ce_send_to_port")


def send_event_to_port(port: int, name: Name = None, frame_addr: Addr = None,
                       event_addr: Addr = None, value1: int = 0,
                       value2: int = 0, value3: int = 0, event_type: int = 0,
                       data: Optional[bytes] = None) -> None:
    """Sends one event frame to 127.0.0.1:port; as the library, silently."""
    buf, n = _data(data)
    _lib.events().ce_send_event_to_port(
        port, _name_field(name), _addr(frame_addr), _addr(event_addr),
        value1, value2, value3, event_type, buf, n)


def send_cevent(name: Name = None, frame_addr: Addr = None,
                event_addr: Addr = None, value1: int = 0, value2: int = 0,
                value3: int = 0, type: int = 0, param1: int = 0,
                param2: int = 0, param3: int = 0,
                data: Optional[bytes] = None) -> None:
    """Sends one cevent, stamped with the real-time clock, to port 52032."""
    buf, n = _data(data)
    _lib.events().ce_send_cevent(
        _name_field(name), _addr(frame_addr), _addr(event_addr), value1,
        value2, value3, type, param1, param2, param3, buf, n)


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
    return _lib.receive().ce_fault_name(fault).decode()


def decode(datagram: bytes) -> Event:
    """Decodes one datagram's bytes; raises DecodeError for a refusal."""
    raw = bytes(datagram)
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


class Receiver:
    """A receiver on 127.0.0.1:port (0: a free one), or on a socket handed
    over (fd). Iterating waits for datagrams, timeout seconds each (None:
    for ever); the iteration ends when one does not come in time."""

    def __init__(self, port: int = 0, rcvbuf: int = 0, fd: Optional[int] = None,
                 timeout: Optional[float] = None) -> None:
        self._handle: Optional[int] = None
        lib = _lib.receive()
        handle = (lib.ce_receiver_open(port, rcvbuf) if fd is None
                  else lib.ce_receiver_adopt(fd, rcvbuf))
        if not handle:
            _lib.raise_errno("ce_receiver_open" if fd is None else "ce_receiver_adopt")
        self._handle = handle
        self._batch = (_lib.DatagramView * RECEIVE_BATCH)()
        self._pending: List[Datagram] = []
        self.timeout = timeout

    def _live(self) -> int:
        if self._handle is None:
            raise ValueError("the receiver is closed")
        return self._handle

    @property
    def port(self) -> int:
        return _lib.receive().ce_receiver_port(self._live())

    def fileno(self) -> int:
        """One descriptor that polls readable while a datagram waits."""
        return _lib.receive().ce_receiver_fd(self._live())

    def read(self, max: int = RECEIVE_BATCH,
             timeout: Optional[float] = 0) -> List[Datagram]:
        """The datagrams waiting, up to max; waits timeout seconds at most
        for the first (None: until one comes). [] when none came."""
        ms = -1 if timeout is None else int(timeout * 1000)
        while True:
            n = _lib.receive().ce_receiver_read(self._live(), self._batch,
                                                min(max, RECEIVE_BATCH), ms)
            # A signal's handler has run by now; raising, it ends the wait.
            if n >= 0 or ctypes.get_errno() != errno.EINTR:
                break
        if n < 0:
            _lib.raise_errno("ce_receiver_read")
        return [_datagram(d) for d in self._batch[:n]]

    def receive(self, timeout: Optional[float] = None) -> Optional[Datagram]:
        """The next datagram, or None once timeout seconds have passed."""
        if not self._pending:
            self._pending = self.read(RECEIVE_BATCH, timeout)
        return self._pending.pop(0) if self._pending else None

    def stats(self) -> Stats:
        s = _lib.ReceiveStats()
        if _lib.receive().ce_receiver_stats(self._live(), ctypes.byref(s)) != 0:
            _lib.raise_errno("ce_receiver_stats")
        return Stats(s.received, s.kernel_lost)

    def close(self) -> None:
        if self._handle is not None:
            _lib.receive().ce_receiver_close(self._handle)
            self._handle = None

    def __iter__(self) -> Iterator[Datagram]:
        while True:
            d = self.receive(self.timeout)
            if d is None:
                return
            yield d

    def __enter__(self) -> "Receiver":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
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
        lib = _lib.receive()
        if isinstance(source, (str, bytes, os.PathLike)):
            handle = lib.ce_capture_open(os.fsencode(source), port)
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
