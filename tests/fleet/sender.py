# SPDX-License-Identifier: MIT
"""A device's program with something to report: COUNT events through the
library to its ce-listen on 127.0.0.1:PORT, RATE a second, each with its
own number in value1 and the device's index in value2.

  sender.py PORT COUNT RATE INDEX

Ends after COUNT, or at SIGTERM; prints how many it sent.
"""
from __future__ import annotations

import signal
import sys
import threading
import time

from ce_events import send_event_to_port


def main() -> int:
    port, count, rate, index = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    start = time.monotonic()
    sent = 0
    for n in range(1, count + 1):
        if stop.wait(max(0.0, start + n / rate - time.monotonic())):
            break
        send_event_to_port(port, name="fleet", value1=n, value2=index, event_type=7)
        sent += 1
    print(sent, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
