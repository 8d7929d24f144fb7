# SPDX-License-Identifier: MIT
"""pytest's fixture ce_receiver: a Receiver on a free port of 127.0.0.1,
closed after the test, that waits two seconds at most for each datagram."""
from __future__ import annotations

from typing import Iterator

import pytest

from . import Receiver


@pytest.fixture
def ce_receiver() -> Iterator[Receiver]:
    with Receiver(port=0, rcvbuf=1 << 20, timeout=2.0) as receiver:
        yield receiver
