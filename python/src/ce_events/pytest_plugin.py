# SPDX-License-Identifier: MIT
"""pytest's fixtures, each a Receiver closed after the test that waits two
seconds at most for each datagram: ce_receiver on a free port of
127.0.0.1; ce_cevent_receiver on the cevent port 52032, where send_cevent
sends, holding the lock file /tmp/ce-events-port-52032.lock (flock) for
the test, as every test run of this project does, so that two runs on one
machine never share the port (the kernel hands each datagram to only one
of two receivers)."""
from __future__ import annotations

import fcntl
from typing import Iterator

import pytest

from . import CEVENT_PORT, Receiver

CEVENT_PORT_LOCK = f"/tmp/ce-events-port-{CEVENT_PORT}.lock"


@pytest.fixture
def ce_receiver() -> Iterator[Receiver]:
    with Receiver(port=0, rcvbuf=1 << 20, timeout=2.0) as receiver:
        yield receiver


@pytest.fixture
def ce_cevent_receiver() -> Iterator[Receiver]:
    with open(CEVENT_PORT_LOCK, "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with Receiver(port=CEVENT_PORT, rcvbuf=1 << 20, timeout=2.0) as receiver:
            yield receiver
