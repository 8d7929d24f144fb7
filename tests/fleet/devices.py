# SPDX-License-Identifier: MIT
"""A device of the fleet, in its own namespace: ce-listen on its own
loopback, forwarding to the fleet's load balancer, and a sender of
events to it. Restarted, ce-listen begins a new run; each run's summary
(--stats-json) says what it delivered."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path
from typing import List, Optional

from fleetctl import environment
from network import HUB_ADDRESS, Network
from services import wait_until

HERE = Path(__file__).resolve().parent
LISTEN_PORT = 52100


def listen_program() -> Optional[str]:
    return os.environ.get("CE_LISTEN")


class Device:
    def __init__(self, network: Network, k: int, broker_port: int, base: Path) -> None:
        self.network, self.k, self.base = network, k, base
        self.netns = network.devices[k]
        self.url = f"mqtt://{HUB_ADDRESS}:{broker_port}/fleet/%m/events"
        self.runs: List[dict] = []  # each ce-listen run's summary
        self.listen: Optional[subprocess.Popen] = None
        self.sender: Optional[subprocess.Popen] = None
        self.sent = 0

    def _log(self) -> Path:
        return self.base / f"device{self.k}-listen{len(self.runs)}.log"

    def start_listen(self) -> None:
        log = self._log()
        with open(log, "w") as err:
            self.listen = subprocess.Popen(
                ["ip", "netns", "exec", self.netns, listen_program(), "--port", str(LISTEN_PORT),
                 "--mqtt", self.url, "--mqtt-linger", "60", "--stats-json"],
                stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
        wait_until(f"device {self.k}'s ce-listen listening",
                   lambda: "listening on" in log.read_text() or self.listen.poll() is not None, 30)
        assert self.listen.poll() is None, log.read_text()

    def start_sender(self, count: int, rate: float) -> None:
        self.sender = subprocess.Popen(
            ["ip", "netns", "exec", self.netns, sys.executable, str(HERE / "sender.py"),
             str(LISTEN_PORT), str(count), str(rate), str(self.k)],
            stdout=subprocess.PIPE, text=True, env=environment())

    def stop_listen(self) -> dict:
        """SIGTERM: ce-listen publishes what it holds (--mqtt-linger), then
        its summary, the last line of its stderr."""
        log = self._log()
        self.listen.terminate()
        self.listen.wait(timeout=120)
        summary = json.loads(log.read_text().splitlines()[-1])
        self.runs.append(summary)
        self.listen = None
        return summary

    def wait_sender(self, timeout: float) -> None:
        out, _ = self.sender.communicate(timeout=timeout)
        self.sent = int(out.strip())

    def kill(self) -> None:
        for p in (self.sender, self.listen):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
