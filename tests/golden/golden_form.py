# SPDX-License-Identifier: MIT
"""The golden files' own forms, for the Python suite and for
regenerate-decoded.py: the .hex datagrams read, and the decoded form kept
in decoded/<case>.json built from a decoded event."""
from __future__ import annotations

from pathlib import Path


def read_hex(path: Path) -> bytes:
    """Lowercase hex pairs; whitespace is ignored, # starts a comment line."""
    digits = "".join("".join(line.split()) for line in path.read_text().splitlines()
                     if not line.startswith("#"))
    return bytes.fromhex(digits)


def addr(b: bytes) -> str:
    return ":".join(f"{x:02x}" for x in b)


def decoded(datagram: bytes, event) -> dict:
    """The decoded form kept in decoded/<case>.json: numbers as numbers,
    addresses as aa:bb:.., every byte string as lowercase hex."""
    c = event.cevent
    return {
        "len": len(datagram),
        "dst_addr": addr(event.dst_addr),
        "src_addr": addr(event.src_addr),
        "flags": event.flags,
        "event_type": event.event_type,
        "value1": event.value1,
        "value2": event.value2,
        "value3": event.value3,
        "data_len": event.data_len,
        "event_addr": addr(event.event_addr),
        "name_field": event.name_field.hex(),
        "name_len": len(event.name),
        "reserved1": event.reserved1,
        "reserved2": event.reserved2,
        "data": event.data.hex(),
        "cevent": None if c is None else {
            "version": c.version,
            "length": c.length,
            "type": c.type,
            "data_offset": c.data_offset,
            "param1": c.param1,
            "param2": c.param2,
            "param3": c.param3,
            "reserved": c.reserved,
            "timestamp_ms": c.timestamp_ms,
            "data": c.data.hex(),
        },
    }
