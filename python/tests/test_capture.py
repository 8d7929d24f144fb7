# SPDX-License-Identifier: MIT
"""Captures read back through Capture (libce_receive's ce_capture_*): the
one ce-listen wrote of every golden datagram (tests/golden/captures/
listen.pcap), from a path, a file object, a descriptor and a pipe; and
that capture made malformed, refused in ce-listen's words."""
from __future__ import annotations

import os
import shutil
import struct
import subprocess
import sys
import threading
from pathlib import Path
from typing import Callable, List

import pytest

import ce_events as ce

from conftest import golden_dir
from golden_form import read_hex

GOLDEN = golden_dir()
LISTEN_PCAP = GOLDEN / "captures" / "listen.pcap"
# The file header, and each record's header before its packet.
FILE_HEADER_LEN = 24
RECORD_HEADER_LEN = 16
IPV4_UDP_LEN = 28


def sent() -> List[bytes]:
    """What regenerate-listen-capture.py sent ce-listen, in order."""
    return [read_hex(p) for p in sorted((GOLDEN / "datagrams").glob("*.hex"))]


def check_all_sent(got: List[ce.Datagram]) -> None:
    want = sent()
    assert [d.data for d in got] == want
    assert [d.length for d in got] == [len(w) for w in want]
    assert {d.sender for d in got} == {("127.0.0.1", 40001)}
    times = [d.time_ns for d in got]
    assert times == sorted(times) and len(set(times)) == len(times)
    assert all(d.time == pytest.approx(d.time_ns / 1e9) for d in got)


def from_pipe(raw: bytes) -> Callable[[], ce.Capture]:
    """A Capture over a pipe whose writer hands raw over in small pieces."""
    def open_it() -> ce.Capture:
        r, w = os.pipe()

        def write() -> None:
            with os.fdopen(w, "wb", buffering=0) as out:
                try:
                    for at in range(0, len(raw), 7):
                        out.write(raw[at:at + 7])
                except BrokenPipeError:
                    pass  # the reader stopped at a fault and closed its end

        threading.Thread(target=write, daemon=True).start()
        try:
            return ce.Capture(r)
        finally:
            os.close(r)  # the capture reads its own copy
    return open_it


def test_reads_every_datagram_ce_listen_wrote_from_a_path() -> None:
    with ce.Capture(LISTEN_PCAP) as capture:
        check_all_sent(list(capture))
        assert capture.next() is None  # the end stays the end


def test_reads_it_from_a_file_object_and_leaves_the_file_open() -> None:
    with open(LISTEN_PCAP, "rb") as f:
        with ce.Capture(f) as capture:
            check_all_sent(list(capture))
        assert not f.closed
        os.fstat(f.fileno())


def test_reads_it_from_a_descriptor_and_leaves_the_descriptor_open() -> None:
    fd = os.open(LISTEN_PCAP, os.O_RDONLY)
    try:
        with ce.Capture(fd, port=0) as capture:
            check_all_sent(list(capture))
        os.fstat(fd)
    finally:
        os.close(fd)


def test_reads_it_from_a_pipe_as_its_writer_writes() -> None:
    with from_pipe(LISTEN_PCAP.read_bytes())() as capture:
        check_all_sent(list(capture))


def test_another_programs_capture_gives_the_datagrams_to_its_port() -> None:
    """decoded.pcap is no capture of ce-listen's: its packets to 52032 are
    the kept datagrams; to another port, none."""
    kept = [read_hex(GOLDEN / "datagrams" / (p.stem + ".hex"))
            for p in sorted((GOLDEN / "decoded").glob("*.json"))]
    path = GOLDEN / "captures" / "decoded.pcap"
    with ce.Capture(str(path)) as capture:
        got = list(capture)
    assert [d.data for d in got] == kept
    assert {d.sender for d in got} == {("127.0.0.1", 52032)}
    assert [d.time_ns for d in got] == [(1767323045 + i) * 10**9 for i in range(len(kept))]
    with ce.Capture(path, port=52033) as capture:
        assert list(capture) == []


def record_offsets(raw: bytes) -> List[int]:
    at, out = FILE_HEADER_LEN, []
    while at < len(raw):
        out.append(at)
        at += RECORD_HEADER_LEN + struct.unpack_from("<I", raw, at + 8)[0]
    return out


def malformed() -> list:
    raw = LISTEN_PCAP.read_bytes()
    second = record_offsets(raw)[1]
    past_snap = bytearray(raw)
    struct.pack_into("<II", past_snap, second + 8, 70000, 70000)
    past_wire = bytearray(raw)
    struct.pack_into("<I", past_wire, second + 12, 10)
    cases = [
        # (case, bytes, datagrams before the fault, ce-listen's words)
        ("empty", b"", 0, "empty file, truncated before the capture header"),
        ("not a capture", b"\x00" * 64, 0, "unknown file format: neither pcap nor pcapng"),
        ("cut in the file header", raw[:10], 0, "truncated in the capture header (10 bytes)"),
        ("cut inside the second record", raw[:second + 100], 1,
         f"record 2 (byte {second}): truncated: the file ends 100 bytes into it"),
        ("cut inside the second record's header", raw[:second + 5], 1,
         f"record 2 (byte {second}): truncated: the file ends 5 bytes into it"),
        ("captured past the snap length", bytes(past_snap), 1,
         f"record 2 (byte {second}): captured length 70000 past the snap length 65535"),
        ("captured past the length on the wire", bytes(past_wire), 1,
         f"record 2 (byte {second}): captured length "
         f"{IPV4_UDP_LEN + len(sent()[1])} greater than the length on the wire 10"),
    ]
    return [pytest.param(raw, before, why, id=case) for case, raw, before, why in cases]


@pytest.mark.parametrize("raw,before,why", malformed())
@pytest.mark.parametrize("how", ["file", "pipe"])
def test_a_malformed_capture_is_refused_after_the_datagrams_before_it(
        tmp_path: Path, raw: bytes, before: int, why: str, how: str) -> None:
    path = tmp_path / "capture.pcap"
    path.write_bytes(raw)
    open_it = (lambda: ce.Capture(path)) if how == "file" else from_pipe(raw)
    with open_it() as capture:
        got = []
        with pytest.raises(ce.CaptureError) as raised:
            for d in capture:
                got.append(d)
        assert str(raised.value) == why
        assert [d.data for d in got] == sent()[:before]
        # Every later call is refused alike.
        with pytest.raises(ce.CaptureError):
            capture.next()


def test_a_missing_file_and_a_closed_capture_say_so(tmp_path: Path) -> None:
    with pytest.raises(FileNotFoundError):
        ce.Capture(tmp_path / "none.pcap")
    with pytest.raises(IsADirectoryError):
        ce.Capture(tmp_path)
    capture = ce.Capture(LISTEN_PCAP)
    capture.close()
    with pytest.raises(ValueError):
        capture.next()


def test_the_readmes_capture_reader_prints_each_datagram(tmp_path: Path) -> None:
    """The README's capture reader, as it stands there, on the capture
    ce-listen wrote: a line for each datagram, the refused one said so."""
    readme = (GOLDEN.parents[1] / "README.md").read_text()
    start = readme.index("```python\nfrom ce_events import Capture") + len("```python\n")
    code = readme[start:readme.index("```", start)]
    shutil.copy(LISTEN_PCAP, tmp_path / "events.pcap")
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path,
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    with ce.Capture(LISTEN_PCAP) as capture:
        want = list(capture)
    assert len(lines) == len(want) == len(sent())
    for line, d in zip(lines, want):
        assert line.startswith(f"{d.time} ('127.0.0.1', 40001) "), line
    assert all(" Event(" in line for line in lines[:-1])
    assert lines[-1].endswith(" refused: too short")  # not_an_event.hex, the last
