#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes tests/golden/captures/listen.pcap afresh: the built ce-listen
receives every datagram of tests/golden/datagrams/ (the refused ones too),
in the order of their names, from 127.0.0.1:40001 on a free port of
127.0.0.1, and writes them with --pcap. The readers of captures (the C
tests, the example, the Python suite) read it back; listen.txt beside it is
what the example receive_events --read prints of it. Review the diff before
committing them. The capture's time stamps are those of the run.

    tests/golden/regenerate-listen-capture.py [BUILD_DIR]   (default build/default)
"""
from __future__ import annotations

import socket
import subprocess
import sys
import time
from pathlib import Path

from golden_form import read_hex

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
SENDER_PORT = 40001


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main() -> int:
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "default"
    listen = build / "bin" / "ce-listen"
    if not listen.exists():
        print(f"regenerate-listen-capture.py: no {listen}: build first", file=sys.stderr)
        return 1
    datagrams = [read_hex(p) for p in sorted((HERE / "datagrams").glob("*.hex"))]
    out = HERE / "captures" / "listen.pcap"
    port = free_port()
    run = subprocess.Popen([str(listen), "--port", str(port), "--pcap", str(out),
                            "--timeout", "3", "-o", "/dev/null"],
                           stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)  # ce-listen binds its port
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", SENDER_PORT))
        for d in datagrams:
            s.sendto(d, ("127.0.0.1", port))
            time.sleep(0.01)
    _, err = run.communicate(timeout=10)
    # The timeout ends the run: its exit says nothing about the capture.
    print(err, end="", file=sys.stderr)
    lines = subprocess.run([str(build / "bin" / "receive_events"), "--read", str(out)],
                           check=True, capture_output=True).stdout
    (HERE / "captures" / "listen.txt").write_bytes(lines)
    print(f"regenerate-listen-capture.py: {len(datagrams)} datagrams sent to {out}",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
