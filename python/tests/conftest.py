# SPDX-License-Identifier: MIT
"""What the suite shares: the cevent port's lock, which every test run on
this machine takes before it binds port 52032, and the golden fixtures with
their reader."""
from __future__ import annotations

import fcntl
import os
import sys
from pathlib import Path
from typing import Iterator

import pytest


@pytest.fixture
def cevent_port_lock() -> Iterator[None]:
    with open("/tmp/ce-events-port-52032.lock", "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def golden_dir() -> Path:
    return Path(os.environ.get("CE_GOLDEN_DIR",
                               Path(__file__).resolve().parents[2] / "tests" / "golden"))


# The golden files' own reader, beside them: golden_form.
sys.path.insert(0, str(golden_dir()))
