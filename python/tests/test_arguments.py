# SPDX-License-Identifier: MIT
"""Arguments that the C libraries' types cannot hold, refused before any
call: ctypes would cut a number to its width (a port of 2**32 + 53190 is
53190), take an int for bytes (5 zero bytes), or a path up to a NUL. Each
call is shown harmless first: nothing arrives at a receiver that watches
the port the cut number would have reached."""
from __future__ import annotations

import math
import os
from pathlib import Path
from typing import Any, Callable

import pytest

import ce_events as ce

FRAME = bytes.fromhex("000000000000 000000000000 886c 8001 0038 00 001018 0000 0002 1800"
                      "00000007 000000000000000000000000 00000000"
                      "000000000000 00000000000000000000000000000000 0000")


def bad_calls(port: int, path: Path) -> list:
    """(what, call, exception); port is the receiver's, which a number cut
    to its width would reach."""
    wrapped = 2**32 + port
    cases = [
        # ports
        ("send_to_port, port 2**32 + p", lambda: ce.send_to_port(wrapped, b"x"), OverflowError),
        ("send_to_port, port -1", lambda: ce.send_to_port(-1, b"x"), OverflowError),
        ("send_to_port, port 65536", lambda: ce.send_to_port(65536, b"x"), OverflowError),
        ("send_to_port, port 1.5", lambda: ce.send_to_port(1.5, b"x"), TypeError),
        ("send_event_to_port, port 2**32 + p",
         lambda: ce.send_event_to_port(wrapped), OverflowError),
        ("Receiver, port 2**32 + p", lambda: ce.Receiver(port=wrapped), OverflowError),
        ("Receiver, port '1'", lambda: ce.Receiver(port="1"), TypeError),
        ("Receiver, rcvbuf 2**31", lambda: ce.Receiver(rcvbuf=2**31), OverflowError),
        ("Receiver, rcvbuf -1", lambda: ce.Receiver(rcvbuf=-1), OverflowError),
        ("Receiver, fd 2**32", lambda: ce.Receiver(fd=2**32), OverflowError),
        ("Receiver, fd '3'", lambda: ce.Receiver(fd="3"), TypeError),
        ("Capture, port 2**32 + p", lambda: ce.Capture(path, port=wrapped), OverflowError),
        # values, each of its C type's width
        ("send_event_to_port, value1 2**32 + 5",
         lambda: ce.send_event_to_port(port, value1=2**32 + 5), OverflowError),
        ("send_event_to_port, value3 -1",
         lambda: ce.send_event_to_port(port, value3=-1), OverflowError),
        ("send_event_to_port, event_type 2**32",
         lambda: ce.send_event_to_port(port, event_type=2**32), OverflowError),
        ("send_event_to_port, value2 '5'",
         lambda: ce.send_event_to_port(port, value2="5"), TypeError),
        ("send_cevent, type 70000", lambda: ce.send_cevent(type=70000), OverflowError),
        ("send_cevent, param1 2**32", lambda: ce.send_cevent(param1=2**32), OverflowError),
        ("send_cevent, value1 1.0", lambda: ce.send_cevent(value1=1.0), TypeError),
        # bytes
        ("send_to_port, data 5", lambda: ce.send_to_port(port, 5), TypeError),
        ("send_to_port, data 'text'", lambda: ce.send_to_port(port, "text"), TypeError),
        ("send_event_to_port, data 5",
         lambda: ce.send_event_to_port(port, data=5), TypeError),
        ("send_event_to_port, name 5",
         lambda: ce.send_event_to_port(port, name=5), TypeError),
        ("send_event_to_port, frame_addr 6",
         lambda: ce.send_event_to_port(port, frame_addr=6), TypeError),
        ("send_event_to_port, event_addr 'abcdef'",
         lambda: ce.send_event_to_port(port, event_addr="abcdef"), TypeError),
        ("send_event_to_port, frame_addr of 2 bytes",
         lambda: ce.send_event_to_port(port, frame_addr=b"\x01\x02"), ValueError),
        ("send_event_to_port, a name of 17 bytes",
         lambda: ce.send_event_to_port(port, name="seventeen bytes!!"), ValueError),
        ("decode, 5", lambda: ce.decode(5), TypeError),
        ("decode, a str", lambda: ce.decode("x" * 72), TypeError),
        ("decode, None", lambda: ce.decode(None), TypeError),
        # a path with a NUL, which open() refuses too
        ("Capture, a NUL in the path",
         lambda: ce.Capture(str(path) + "\0.other"), ValueError),
        ("Capture, a NUL in a bytes path",
         lambda: ce.Capture(os.fsencode(path) + b"\0"), ValueError),
    ]
    return cases


def bad_timeouts() -> list:
    return [
        # (what, timeout, exception)
        ("2**32 / 1000 s, past an int of milliseconds", 2**32 / 1000, OverflowError),
        ("infinity", math.inf, OverflowError),
        ("negative", -1, ValueError),
        ("NaN", math.nan, ValueError),
        ("a str", "1", TypeError),
        ("a bool", True, TypeError),
    ]


def expect_raises(what: str, call: Callable[[], Any], exception: type) -> None:
    try:
        call()
    except exception:
        return
    except Exception as e:  # the wrong one
        pytest.fail(f"{what}: {type(e).__name__} ({e}), not {exception.__name__}")
    pytest.fail(f"{what}: accepted, not {exception.__name__}")


def test_bad_arguments_raise_before_any_call(ce_receiver: ce.Receiver,
                                             tmp_path: Path) -> None:
    path = tmp_path / "none.pcap"  # never opened: each refusal comes first
    for what, call, exception in bad_calls(ce_receiver.port, path):
        expect_raises(what, call, exception)
    # Nothing reached the receiver, at the port a cut number names: the
    # sentinel sent last is the first to arrive.
    ce.send_to_port(ce_receiver.port, b"sentinel")
    d = ce_receiver.receive()
    assert d is not None and d.data == b"sentinel"


def test_bad_timeouts_raise_from_each_call_that_waits(ce_receiver: ce.Receiver) -> None:
    calls: list[tuple[str, Callable[[Any], Any]]] = [
        ("read", lambda t: ce_receiver.read(timeout=t)),
        ("receive", lambda t: ce_receiver.receive(timeout=t)),
        ("the iteration's timeout", lambda t: setattr(ce_receiver, "timeout", t)),
        ("Receiver", lambda t: ce.Receiver(timeout=t)),
    ]
    for name, call in calls:
        for what, timeout, exception in bad_timeouts():
            expect_raises(f"{name}: {what}", lambda: call(timeout), exception)
    assert ce_receiver.timeout == 2.0  # as the fixture set it


def test_bytes_like_objects_and_the_widest_numbers_go_through(
        ce_receiver: ce.Receiver) -> None:
    """The boundary: the largest value of each width is sent as it is, and
    decode takes any bytes-like object."""
    ce.send_event_to_port(ce_receiver.port, bytearray(b"door"), memoryview(bytes(6)),
                          None, 2**32 - 1, 0, 2**32 - 1, event_type=2**32 - 1,
                          data=bytearray(b"\x01"))
    d = ce_receiver.receive()
    assert d is not None
    e = ce.decode(memoryview(d.data))
    assert (e.value1, e.value3, e.event_type, e.name, e.data) == (
        2**32 - 1, 2**32 - 1, 2**32 - 1, b"door", b"\x01")
    assert ce.decode(bytearray(FRAME)).event_type == 7
    assert ce_receiver.read(max=1000, timeout=0.001) == []  # max above a batch: one batch
    with pytest.raises(ValueError):
        ce_receiver.read(max=0)
