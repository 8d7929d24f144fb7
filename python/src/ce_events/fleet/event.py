# SPDX-License-Identifier: MIT
"""A numbered event as the back end keys it: device, run and seq."""
from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Optional


@dataclass(frozen=True)
class Numbered:
    device: str
    run: str
    seq: int
    payload: bytes


def parse(payload: bytes) -> Optional[Numbered]:
    """The event's key, or None for a payload that carries none: not a JSON
    object, or without a string `device` and `run` and an integer `seq`."""
    try:
        doc = json.loads(payload)
    except (ValueError, UnicodeDecodeError):
        return None
    if not isinstance(doc, dict):
        return None
    device, run, seq = doc.get("device"), doc.get("run"), doc.get("seq")
    if not (isinstance(device, str) and device and isinstance(run, str) and run
            and isinstance(seq, int) and not isinstance(seq, bool) and seq >= 0):
        return None
    return Numbered(device, run, seq, bytes(payload))
