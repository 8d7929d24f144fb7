# SPDX-License-Identifier: MIT
"""A device of the fleet: in its own namespace, a publisher of numbered
events through the load balancer; restarted, it begins a new run."""
from __future__ import annotations

import json
import subprocess
import sys
import uuid
from pathlib import Path
from typing import List, Optional

from network import HUB_ADDRESS, Network

HERE = Path(__file__).resolve().parent


class StandInDevice:
    def __init__(self, network: Network, k: int, port: int, base: Path) -> None:
        self.network, self.k, self.port, self.base = network, k, port, base
        self.id = network.machine_id(k)
        self.runs: List[dict] = []
        self.popen: Optional[subprocess.Popen] = None

    def start(self, count: int, rate: float) -> None:
        run = uuid.uuid4().hex
        log = open(self.base / f"device{self.k}-{len(self.runs)}.log", "w")
        self.popen = subprocess.Popen(
            ["ip", "netns", "exec", self.network.devices[self.k], sys.executable,
             str(HERE / "standin.py"), HUB_ADDRESS, str(self.port), self.id, run,
             str(count), str(rate)], stdout=subprocess.PIPE, stderr=log, text=True)
        log.close()

    def running(self) -> bool:
        return self.popen is not None and self.popen.poll() is None

    def finish(self, timeout: float) -> dict:
        """Waits for the run's end and keeps what it says it published."""
        out, _ = self.popen.communicate(timeout=timeout)
        result = json.loads(out.splitlines()[-1])
        self.runs.append(result)
        self.popen = None
        return result

    def stop(self) -> dict:
        self.popen.terminate()
        return self.finish(90)

    def kill(self) -> None:
        if self.running():
            self.popen.kill()
            self.popen.wait()
