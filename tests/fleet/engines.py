# SPDX-License-Identifier: MIT
"""The two broker set-ups a fleet runs on, in the hub's namespace, each
behind haproxy on HUB_ADDRESS:1883 for the devices:

  mosquitto: 3 edges, each bridged (QoS 1, a persistent bridge session)
             into a core; the back end reads the core.
  rabbitmq:  a 3-node RabbitMQ cluster with its MQTT plugin; the back end
             reads a quorum queue through AMQP, also behind haproxy.

kill_node() SIGKILLs one node (an edge, or the second RabbitMQ node).
"""
from __future__ import annotations

from pathlib import Path

from network import HUB_ADDRESS
from services import Haproxy, Mosquitto, RabbitCluster

DEVICE_PORT = 1883


class MosquittoEngine:
    name = "mosquitto"

    def __init__(self, base: Path, hub: str) -> None:
        self.servers: list = []  # as started: stop() ends these, in reverse
        try:
            self._start(base, hub)
        except BaseException:
            self.stop()
            raise

    def _start(self, base: Path, hub: str) -> None:
        self.core = Mosquitto(base, "core", HUB_ADDRESS, 1990, hub)
        self.servers.append(self.core)
        self.edges = []
        for i in range(3):
            bridge = (f"connection core\naddress {HUB_ADDRESS}:1990\ntopic fleet/# out 1\n"
                      f"cleansession false\nremote_clientid edge{i}-bridge\n"
                      "bridge_protocol_version mqttv311\ntry_private true\n"
                      "restart_timeout 1\n")
            self.edges.append(Mosquitto(base, f"edge{i}", HUB_ADDRESS, 1991 + i, hub, bridge))
            self.servers.append(self.edges[-1])
        self.servers.append(Haproxy(base, "haproxy", HUB_ADDRESS,
                                    {DEVICE_PORT: [(HUB_ADDRESS, 1991 + i) for i in range(3)]},
                                    hub))
        self.fleet_url = f"mqtt://{HUB_ADDRESS}:1990/fleet/+/events"

    def kill_node(self) -> str:
        self.edges[1].process.kill()
        return "edge1"

    def stop(self) -> None:
        for server in reversed(self.servers):
            server.stop()


class RabbitEngine:
    name = "rabbitmq"

    def __init__(self, base: Path, hub: str) -> None:
        self.cluster = RabbitCluster(base, 3, HUB_ADDRESS, hub)
        try:
            self.haproxy = Haproxy(base, "haproxy", HUB_ADDRESS, {
                DEVICE_PORT: [(HUB_ADDRESS, port) for port in self.cluster.mqtt],
                5672: [(HUB_ADDRESS, port) for port in self.cluster.amqp]}, hub)
        except BaseException:
            self.cluster.stop()
            raise
        self.fleet_url = f"amqp://{HUB_ADDRESS}:5672/"

    def kill_node(self) -> str:
        self.cluster.kill(1)
        return self.cluster.names[1]

    def stop(self) -> None:
        self.haproxy.stop()
        self.cluster.stop()


ENGINES = {"mosquitto": MosquittoEngine, "rabbitmq": RabbitEngine}
