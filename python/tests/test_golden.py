# SPDX-License-Identifier: MIT
"""The golden fixtures of tests/golden through the package's decode(), and
through ce-listen reading their capture: the same files the C tests read."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import ce_events as ce

from conftest import golden_dir
from golden_form import decoded, read_hex

GOLDEN = golden_dir()


def listen_name(name: bytes) -> str:
    """The name as ce-listen's JSON gives it: its UTF-8 as it stands, and each
    byte that is not UTF-8 as the character of that number (\\u00XX)."""
    escaped = name.decode("utf-8", "surrogateescape")
    return escaped.translate({0xDC00 + b: b for b in range(0x80, 0x100)})


def kept() -> list:
    return sorted((GOLDEN / "decoded").glob("*.json"))


def refused() -> list:
    return sorted((GOLDEN / "refused").glob("*.hex"))


little_endian_only = pytest.mark.skipif(sys.byteorder != "little",
                                        reason="the cevent fixtures are little-endian")


@little_endian_only
@pytest.mark.parametrize("path", kept(), ids=lambda p: p.stem)
def test_each_datagram_decodes_to_its_kept_form(path: Path) -> None:
    want = json.loads(path.read_text())
    datagram = read_hex(GOLDEN / "datagrams" / (path.stem + ".hex"))
    e = ce.decode(datagram)
    got = decoded(datagram, e)
    assert got == want
    assert e.name == e.name_field[:want["name_len"]]


@pytest.mark.parametrize("path", refused(), ids=lambda p: p.stem)
def test_each_refusal_is_for_its_kept_reason(path: Path) -> None:
    reason = path.with_suffix(".reason").read_text().strip()
    with pytest.raises(ce.DecodeError) as raised:
        ce.decode(read_hex(path))
    assert raised.value.name == reason
    assert ce.fault_name(raised.value.fault) == reason


@little_endian_only
@pytest.mark.skipif("CE_LISTEN" not in os.environ, reason="CE_LISTEN names no ce-listen")
def test_ce_listen_reads_the_capture_to_the_kept_forms() -> None:
    """captures/decoded.pcap holds the kept datagrams in the order of their
    names: ce-listen's JSON line for each carries the kept fields."""
    run = subprocess.run([os.environ["CE_LISTEN"], "--read",
                          str(GOLDEN / "captures" / "decoded.pcap"), "--json"],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    forms = [json.loads(p.read_text()) for p in kept()]
    assert len(lines) == len(forms)
    for line, want in zip(lines, forms):
        f = line["frame"]
        assert line["len"] == want["len"]
        assert line["src"] == "127.0.0.1:52032"
        for key in ("event_type", "value1", "value2", "value3", "data_len", "flags",
                    "reserved1", "reserved2"):
            assert f[key] == want[key], key
        assert (f["dst"], f["src"], f["event_addr"]) == (
            want["dst_addr"], want["src_addr"], want["event_addr"])
        name = bytes.fromhex(want["name_field"])[:want["name_len"]]
        assert f["name"] == listen_name(name)
        if want["cevent"] is None:
            assert "cevent" not in line
            assert f["data"] == want["data"]
        else:
            assert line["cevent"] == want["cevent"]
