# SPDX-License-Identifier: MIT
"""The package's three calls and its Receiver against the real libraries:
each datagram's bytes read back exactly, spelt out here field by field."""
from __future__ import annotations

import json
import os
import select
import socket
import struct
import subprocess
import sys
import time

import pytest

import ce_events as ce

from conftest import golden_dir


def frame(event_type: int, data: bytes = b"", frame_addr: bytes = bytes(6),
          event_addr: bytes = bytes(6), name: bytes = b"",
          values: tuple = (0, 0, 0)) -> bytes:
    """The 72-byte event frame header, then data."""
    return (frame_addr + frame_addr + bytes.fromhex("886c 8001 0038 00 001018 0000 0002 1800")
            + struct.pack("!IIIII", event_type, *values, len(data)) + event_addr
            + name.ljust(16, b"\0") + b"\0\0" + data)


def test_send_to_port_arrives_unchanged_from_the_port(ce_receiver: ce.Receiver) -> None:
    cases = [b"", b"\0", b"\x00\xff\x00", bytes(range(256)) * 4]
    for data in cases:
        ce.send_to_port(ce_receiver.port, data)
        d = ce_receiver.receive()
        assert d is not None, data
        assert d.data == data
        assert d.length == len(data)
        assert d.sender == ("127.0.0.1", ce_receiver.port)


def test_send_event_to_port_arrives_as_its_frame(ce_receiver: ce.Receiver) -> None:
    cases = [
        # name, frame_addr, event_addr, values, type, data
        (None, None, None, (0, 0, 0), 0, None),
        ("door", bytes.fromhex("020000000001"), bytes.fromhex("a1a2a3a4a5a6"),
         (1, 2, 0xFFFFFFFF), 7, b"\x00\x01"),
        (b"ABCDEFGHIJKLMNOP", None, None, (0, 0, 0), 181, bytes(40)),
    ]
    for name, fa, ea, values, event_type, data in cases:
        ce.send_event_to_port(ce_receiver.port, name, fa, ea, *values,
                              event_type=event_type, data=data)
        d = ce_receiver.receive()
        assert d is not None
        raw_name = name.encode() if isinstance(name, str) else (name or b"")
        assert d.data == frame(event_type, data or b"", fa or bytes(6),
                               ea or bytes(6), raw_name, values)


def test_send_cevent_arrives_on_its_port_and_decodes(cevent_port_lock: None) -> None:
    with ce.Receiver(port=ce.CEVENT_PORT, timeout=2.0) as rx:
        before = time.time_ns() // 1_000_000
        ce.send_cevent("cevent", None, None, 4, 5, 6, type=0x1234, param1=7,
                       param2=8, param3=9, data=b"\x00hi")
        after = time.time_ns() // 1_000_000
        d = rx.receive()
    assert d is not None
    assert d.length == 104 + 3
    assert d.sender == ("127.0.0.1", ce.CEVENT_PORT)
    e = ce.decode(d.data)
    assert (e.event_type, e.value1, e.value2, e.value3) == (180, 4, 5, 6)
    assert e.name == b"cevent"
    assert e.cevent is not None
    assert (e.cevent.type, e.cevent.param1, e.cevent.param2, e.cevent.param3) == (0x1234, 7, 8, 9)
    assert before <= e.cevent.timestamp_ms <= after
    assert e.cevent.data == b"\x00hi"
    # The record's header in the host's order, as the frame carries it.
    bo = "<" if sys.byteorder == "little" else ">"
    assert d.data[72:104] == struct.pack(bo + "HHHHIIIIq", 1, 35, 0x1234, 32, 7, 8, 9, 0,
                                         e.cevent.timestamp_ms)


def test_send_to_port_raises_the_errno_of_the_failing_step() -> None:
    # A port held without address reuse: the library's bind fails.
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    try:
        with pytest.raises(OSError) as raised:
            ce.send_to_port(s.getsockname()[1], b"x")
        assert raised.value.errno == 98  # EADDRINUSE
    finally:
        s.close()


def test_receiver_times_out_iterates_and_polls(ce_receiver: ce.Receiver) -> None:
    assert ce_receiver.read(timeout=0) == []
    start = time.monotonic()
    assert ce_receiver.receive(timeout=0.05) is None
    assert time.monotonic() - start >= 0.04
    assert select.select([ce_receiver], [], [], 0)[0] == []
    ce.send_to_port(ce_receiver.port, b"a")
    assert select.select([ce_receiver], [], [], 2)[0] == [ce_receiver]
    ce.send_to_port(ce_receiver.port, b"b")
    ce_receiver.timeout = 0.2
    assert [d.data for d in ce_receiver] == [b"a", b"b"]
    stats = ce_receiver.stats()
    assert (stats.received, stats.kernel_lost) == (2, 0)
    ce_receiver.close()
    with pytest.raises(ValueError):
        ce_receiver.read()


def test_receiver_names_another_sender(ce_receiver: ce.Receiver) -> None:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b"\x00\x01", ("127.0.0.1", ce_receiver.port))
    mine = s.getsockname()
    s.close()
    d = ce_receiver.receive()
    assert d is not None
    assert d.data == b"\x00\x01"
    assert d.sender == ("127.0.0.1", mine[1])
    assert abs(d.time - time.time()) < 5


def test_receiver_adopts_a_handed_over_socket_and_leaves_it_the_callers() -> None:
    """Receiver(fd=) reads a copy of the descriptor: the caller's socket,
    and a file opened between the two closes, each keep their own."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    rx = ce.Receiver(fd=s.fileno(), timeout=2.0)
    with pytest.raises(OSError) as busy:
        ce.Receiver(fd=s.fileno())  # a second owner of the same socket
    assert busy.value.errno == 16  # EBUSY
    ce.send_to_port(rx.port, b"handed")
    d = rx.receive()
    assert d is not None and d.data == b"handed"
    rx.close()
    with open(os.devnull, "wb", buffering=0) as f:
        s.close()
        assert f.write(b"still mine") == 10
    wildcard = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    wildcard.bind(("0.0.0.0", 0))
    with pytest.raises(OSError) as raised:
        ce.Receiver(fd=wildcard.fileno())
    assert raised.value.errno == 99  # EADDRNOTAVAIL
    wildcard.close()


def free_port() -> int:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.mark.skipif("CE_LISTEN" not in os.environ, reason="CE_LISTEN names no ce-listen")
def test_ce_listen_decodes_what_the_package_sends() -> None:
    port = free_port()
    listen = subprocess.Popen([os.environ["CE_LISTEN"], "-p", str(port), "-j", "-c", "1",
                               "-t", "10"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert listen.stderr is not None
        assert "listening on" in listen.stderr.readline()
        ce.send_event_to_port(port, "door", bytes.fromhex("020000000001"), None,
                              1, 2, 3, event_type=7, data=b"\x00\xff")
        out, err = listen.communicate(timeout=10)
    finally:
        listen.kill()
    assert listen.returncode == 0, err
    line = json.loads(out)
    assert line["src"] == f"127.0.0.1:{port}"
    assert line["len"] == 74
    f = line["frame"]
    assert (f["event_type"], f["value1"], f["value2"], f["value3"]) == (7, 1, 2, 3)
    assert (f["name"], f["dst"], f["event_addr"]) == ("door", "02:00:00:00:00:01",
                                                      "00:00:00:00:00:00")
    assert f["data"] == "00ff"


def readme_receiver() -> str:
    """The README's Python receiver, as it stands there."""
    readme = (golden_dir().parents[1] / "README.md").read_text()
    start = readme.index("```python\nfrom ce_events import Receiver") + len("```python\n")
    return readme[start:readme.index("```", start)]


def test_the_readmes_receiver_prints_what_arrives(cevent_port_lock: None) -> None:
    code = readme_receiver()
    run = subprocess.Popen([sys.executable, "-u", "-c", code], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    try:
        assert run.stdout is not None
        deadline = time.monotonic() + 10
        line = ""
        # Until the receiver is bound: a cevent sent before is lost, so
        # send again until one is printed.
        while not line and time.monotonic() < deadline:
            ce.send_cevent("readme", None, None, 1, 2, 3, type=9, data=b"ok")
            ready = select.select([run.stdout], [], [], 0.2)[0]
            if ready:
                line = run.stdout.readline()
        assert "Event(" in line, run.stderr.read() if run.poll() is not None else line
        assert "event_type=180" in line and "name=b'readme'" in line
        assert "type=9" in line and "data=b'ok'" in line
    finally:
        run.kill()
        run.wait()
