# SPDX-License-Identifier: MIT
"""ce-fleet as the tests run it, and a publisher of numbered events."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import threading
from pathlib import Path
from typing import Iterable, List, Optional, Sequence, Tuple

from services import wait_until


def command() -> List[str]:
    """The installed console script (CE_FLEET), else the package's module
    from this source tree."""
    if os.environ.get("CE_FLEET"):
        return [os.environ["CE_FLEET"]]
    return [sys.executable, "-m", "ce_events.fleet"]


def environment() -> dict:
    env = dict(os.environ)
    if not os.environ.get("CE_FLEET"):
        src = str(Path(__file__).resolve().parents[2] / "python" / "src")
        env["PYTHONPATH"] = src + os.pathsep + env.get("PYTHONPATH", "")
    return env


class Fleet:
    """One ce-fleet process; its stderr kept line by line for waits."""

    def __init__(self, args: Sequence[str], json_path: Path, netns: Optional[str] = None) -> None:
        self.json_path = json_path
        prefix = ["ip", "netns", "exec", netns] if netns else []
        self.popen = subprocess.Popen(prefix + command() + list(args) + ["--json", str(json_path)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      env=environment())
        self.lines: List[str] = []
        self.stdout = ""
        self._readers = [threading.Thread(target=self._read_lines, daemon=True),
                         threading.Thread(target=self._read_table, daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read_lines(self) -> None:
        for line in self.popen.stderr:
            self.lines.append(line.rstrip("\n"))

    def _read_table(self) -> None:
        self.stdout = self.popen.stdout.read()

    def wait_line(self, text: str, timeout: float = 60) -> None:
        wait_until(f"ce-fleet saying {text!r} (said: {self.lines})",
                   lambda: any(text in line for line in self.lines) or self._ended(), timeout)
        assert any(text in line for line in self.lines), (self.lines, self.stdout)

    def _ended(self) -> bool:
        return self.popen.poll() is not None

    def finish(self, timeout: float = 120) -> Tuple[int, dict]:
        self.popen.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout=10)
        report = json.loads(self.json_path.read_text()) if self.json_path.exists() else None
        return self.popen.returncode, report


def numbered(device: str, run: str, seq: int) -> Tuple[str, bytes]:
    return (f"fleet/{device}/events",
            json.dumps({"device": device, "run": run, "seq": seq, "len": 0}).encode())


def publish(host: str, port: int, messages: Iterable[Tuple[str, bytes]], client_id: str,
            timeout: float = 120) -> None:
    """Each message at QoS 1 over MQTT 3.1.1, returning when the broker has
    acknowledged every one (fewer than 65,536: their mids tell them apart)."""
    import paho.mqtt.client as mqtt
    kwargs = dict(client_id=client_id, clean_session=True, protocol=mqtt.MQTTv311)
    if hasattr(mqtt, "CallbackAPIVersion"):
        client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, **kwargs)
    else:
        client = mqtt.Client(**kwargs)
    client.max_inflight_messages_set(100)
    client.max_queued_messages_set(0)
    connected = threading.Event()
    acknowledged = set()
    client.on_connect = lambda *_: connected.set()
    client.on_publish = lambda c, userdata, mid: acknowledged.add(mid)
    client.connect(host, port)
    client.loop_start()
    try:
        assert connected.wait(30), f"no CONNACK from {host}:{port}"
        mids = {client.publish(topic, payload, qos=1).mid for topic, payload in messages}
        wait_until(f"{len(mids)} publishes acknowledged by {host}:{port}",
                   lambda: acknowledged >= mids, timeout)
    finally:
        client.disconnect()
        client.loop_stop()


class Publisher(threading.Thread):
    """publish() on a thread of its own; join() raises what it raised."""

    def __init__(self, *args) -> None:
        super().__init__(daemon=True)
        self.args, self.error = args, None

    def run(self) -> None:
        try:
            publish(*self.args)
        except BaseException as e:  # handed to join()
            self.error = e

    def join(self, timeout: Optional[float] = None) -> None:
        super().join(timeout)
        assert not self.is_alive(), "the publisher did not finish"
        if self.error:
            raise self.error
