# SPDX-License-Identifier: MIT
"""The fleet's network, made by the test: one namespace for the brokers
(the hub, holding the bridge) and one for each device, joined to the
bridge by a veth pair. Addresses are the test's own, inside namespaces
that nothing else reaches: 10.213.0.1 the hub, 10.213.1.1 onward the
devices.

Each device has a machine id of its own (/etc/netns/NAME/machine-id,
which `ip netns exec` mounts over /etc/machine-id), as separate devices
would.
"""
from __future__ import annotations

import os
import shutil
import subprocess
import uuid
from pathlib import Path
from typing import List, Optional

HUB_ADDRESS = "10.213.0.1"


def device_address(k: int) -> str:
    return f"10.213.{1 + k // 250}.{1 + k % 250}"


def why_not() -> Optional[str]:
    """Why this machine cannot make the namespaces, or None."""
    if os.geteuid() != 0:
        return "making network namespaces needs root"
    if not shutil.which("ip"):
        return "no ip (iproute2)"
    probe = f"cef-probe-{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return f"cannot make a network namespace: {made.stderr.strip()}"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def ip_batch(netns: str, commands: List[str]) -> None:
    result = subprocess.run(["ip", "-n", netns, "-batch", "-"], input="\n".join(commands) + "\n",
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"ip -batch: {result.stderr.strip()}")


class Network:
    def __init__(self, devices: int) -> None:
        self.prefix = f"cef{os.getpid() % 100000}"
        self.hub = f"{self.prefix}-hub"
        self.devices = [f"{self.prefix}-d{k}" for k in range(devices)]
        self.made: List[str] = []
        try:
            self._make()
        except BaseException:
            self.remove()
            raise

    def _make(self) -> None:
        subprocess.run(["ip", "netns", "add", self.hub], check=True)
        self.made.append(self.hub)
        ip_batch(self.hub, ["link set lo up", "link add br0 type bridge",
                            f"addr add {HUB_ADDRESS}/16 dev br0", "link set br0 up"])
        for name in self.devices:
            subprocess.run(["ip", "netns", "add", name], check=True)
            self.made.append(name)
            etc = Path("/etc/netns") / name
            etc.mkdir(parents=True, exist_ok=True)
            (etc / "machine-id").write_text(uuid.uuid4().hex + "\n")
        hub = []
        for k, name in enumerate(self.devices):
            hub += [f"link add {self.veth(k)} type veth peer name eth0 netns {name}",
                    f"link set {self.veth(k)} master br0 up"]
        ip_batch(self.hub, hub)
        for k, name in enumerate(self.devices):
            ip_batch(name, ["link set lo up", f"addr add {device_address(k)}/16 dev eth0",
                            "link set eth0 up"])
        self.check_closed()

    def check_closed(self) -> None:
        """No namespace of the fleet's has a way out: no route beyond its
        own /16 and loopback, and the bridge holds the devices' veths alone,
        so no packet of the test can reach another network."""
        for name in self.made:
            routes = subprocess.run(["ip", "-n", name, "-4", "route", "show"], check=True,
                                    capture_output=True, text=True).stdout.split("\n")
            for route in filter(None, routes):
                if not route.startswith("10.213.0.0/16 "):
                    raise RuntimeError(f"{name}: a route out of the fleet: {route}")
        ports = subprocess.run(["ip", "-n", self.hub, "-o", "link", "show", "master", "br0"],
                               check=True, capture_output=True, text=True).stdout
        for line in filter(None, ports.split("\n")):
            port = line.split(":")[1].strip().split("@")[0]
            if not port.startswith("vd"):
                raise RuntimeError(f"{self.hub}: br0 holds {port}, not a device's veth")

    def veth(self, k: int) -> str:
        return f"vd{k}"

    def machine_id(self, k: int) -> str:
        return (Path("/etc/netns") / self.devices[k] / "machine-id").read_text().strip()

    def link(self, k: int, up: bool) -> None:
        """The device's link at the bridge, down or up: what it sends and
        what is sent to it are dropped meanwhile."""
        subprocess.run(["ip", "-n", self.hub, "link", "set", self.veth(k),
                        "up" if up else "down"], check=True)

    def remove(self) -> None:
        for name in reversed(self.made):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
            shutil.rmtree(Path("/etc/netns") / name, ignore_errors=True)
        self.made = []
