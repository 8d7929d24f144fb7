#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes tests/golden/decoded/<case>.json afresh for every datagram in
tests/golden/datagrams/ that decodes, and tests/golden/captures/decoded.pcap
holding those datagrams, through the built libce_receive (the Python
package over it); review the diff (git diff tests/golden) before committing.

    tests/golden/regenerate-decoded.py [BUILD_DIR]   (default build/default)
"""
from __future__ import annotations

import json
import os
import struct
import sys
from pathlib import Path

from golden_form import decoded, read_hex

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]


def ipv4_udp(payload: bytes, port: int) -> bytes:
    """payload as a UDP datagram from 127.0.0.1:port to 127.0.0.1:port."""
    udp = struct.pack("!HHHH", port, port, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0,
                         bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
    total = sum(struct.unpack("!10H", header))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return header[:10] + struct.pack("!H", ~total & 0xFFFF) + header[12:] + udp


def pcap(datagrams: list) -> bytes:
    """A pcap file (microseconds, LINKTYPE_RAW) of the datagrams to port
    52032, one a second from 2026-01-02T03:04:05Z."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101)
    for i, d in enumerate(datagrams):
        packet = ipv4_udp(d, 52032)
        out += struct.pack("<IIII", 1767323045 + i, 0, len(packet), len(packet)) + packet
    return out


def main() -> int:
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "default"
    os.environ.setdefault("CE_RECEIVE_LIBRARY",
                          str(build / "lib" / "receive_api" / "libce_receive.so.1"))
    sys.path.insert(0, str(ROOT / "python" / "src"))
    import ce_events

    if sys.byteorder != "little":
        print("regenerate-decoded.py: the cevent fixtures are little-endian", file=sys.stderr)
        return 1
    kept = []
    for hex_path in sorted((HERE / "datagrams").glob("*.hex")):
        datagram = read_hex(hex_path)
        try:
            event = ce_events.decode(datagram)
        except ce_events.DecodeError as e:
            print(f"regenerate-decoded.py: {hex_path.name} is refused ({e.name}): "
                  "no decoded form", file=sys.stderr)
            continue
        out = HERE / "decoded" / (hex_path.stem + ".json")
        out.write_text(json.dumps(decoded(datagram, event), indent=2) + "\n")
        kept.append(datagram)
    (HERE / "captures" / "decoded.pcap").write_bytes(pcap(kept))
    print(f"regenerate-decoded.py: {len(kept)} decoded; see git status tests/golden",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
