# SPDX-License-Identifier: MIT
"""The brokers ce-fleet reads from, each with a session that outlives it.

MQTT (mosquitto, or any broker): a persistent session (clean session off)
under a fixed client id, subscribed at QoS 1. The client acknowledges a
message when the handler returns, so each is committed before its PUBACK:
a back end killed between the two gets it again, and the database keeps
the first copy.

AMQP (RabbitMQ): a durable quorum queue of the id's name, bound to the
MQTT plugin's exchange with the topic filter as its routing key. Messages
are taken a batch at a time and acknowledged together after the batch's
commit.

A source runs until stop() or until `idle` seconds pass subscribed with
nothing received (an unreachable broker is retried until stop()); each
state of its link is said once, when it starts.
"""
from __future__ import annotations

import sys
import threading
import time
from dataclasses import dataclass
from typing import Callable, List, Optional, Tuple
from urllib.parse import unquote, urlsplit

from .event import Numbered, parse

Sink = Callable[[List[Numbered], List[Tuple[str, bytes]]], None]
BATCH = 500
RETRY_LONGEST = 5.0


def say(text: str) -> None:
    print(f"ce-fleet: {text}", file=sys.stderr, flush=True)


@dataclass
class Broker:
    scheme: str
    host: str
    port: int
    user: Optional[str]
    password: Optional[str]
    path: str  # MQTT: the topic filter; AMQP: the virtual host

    @property
    def where(self) -> str:
        return f"{self.host}:{self.port}"


DEFAULT_PORTS = {"mqtt": 1883, "mqtts": 8883, "amqp": 5672, "amqps": 5671}


def parse_url(url: str) -> Broker:
    """mqtt[s]://[user[:password]@]host[:port][/topic filter] or
    amqp[s]://[user[:password]@]host[:port][/virtual host]."""
    parts = urlsplit(url)
    if parts.scheme not in DEFAULT_PORTS or not parts.hostname:
        raise ValueError(f"{url}: not mqtt://, mqtts://, amqp:// or amqps://HOST[:PORT]/...")
    try:
        port = parts.port or DEFAULT_PORTS[parts.scheme]
    except ValueError:
        raise ValueError(f"{url}: the port is not a number from 1 to 65535") from None
    return Broker(parts.scheme, parts.hostname, port,
                  unquote(parts.username) if parts.username else None,
                  unquote(parts.password) if parts.password else None,
                  unquote(parts.path[1:]))


def split(items: List[Tuple[str, bytes]]) -> Tuple[List[Numbered], List[Tuple[str, bytes]]]:
    numbered, unnumbered = [], []
    for topic, payload in items:
        e = parse(payload)
        if e is None:
            unnumbered.append((topic, payload))
        else:
            numbered.append(e)
    return numbered, unnumbered


class Link:
    """The words for one broker's link: its first failure, a loss, the way
    back, each said once when it starts."""

    def __init__(self, broker: Broker) -> None:
        self.broker = broker
        self.up = False
        self.failing = False
        self.lost_at: Optional[float] = None

    def connected(self) -> None:
        if self.lost_at is None:
            say(f"reading {self.broker.scheme} broker {self.broker.where}")
        else:
            say(f"broker {self.broker.where} back after {time.monotonic() - self.lost_at:.1f} s")
        self.up, self.failing, self.lost_at = True, False, None

    def failed(self, reason: str) -> None:
        if self.up:
            say(f"lost broker {self.broker.where}: {reason}; reconnecting")
            self.up, self.lost_at = False, time.monotonic()
        elif not self.failing:
            say(f"cannot reach broker {self.broker.where}: {reason}; retrying, "
                f"every {RETRY_LONGEST:.1f} s at the longest")
            self.failing = True
            if self.lost_at is None:
                self.lost_at = time.monotonic()


class Source:
    def __init__(self, broker: Broker, client_id: str, topic: str, cafile: Optional[str]) -> None:
        self.broker, self.client_id, self.topic, self.cafile = broker, client_id, topic, cafile
        self.link = Link(broker)
        self._stop = threading.Event()
        self.last = time.monotonic()
        self.subscribed = False

    def stop(self) -> None:
        self._stop.set()

    def ready(self) -> None:
        self.subscribed, self.last = True, time.monotonic()

    def idle_past(self, idle: Optional[float]) -> bool:
        return idle is not None and self.subscribed and time.monotonic() - self.last >= idle


class MqttSource(Source):
    def run(self, sink: Sink, idle: Optional[float]) -> None:
        import paho.mqtt.client as mqtt
        failure: List[BaseException] = []
        kwargs = dict(client_id=self.client_id, clean_session=False,
                      protocol=mqtt.MQTTv311)
        if hasattr(mqtt, "CallbackAPIVersion"):  # paho 2
            client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, **kwargs)
        else:
            client = mqtt.Client(**kwargs)
        client.reconnect_delay_set(0.2, RETRY_LONGEST)
        if self.broker.user:
            client.username_pw_set(self.broker.user, self.broker.password)
        if self.broker.scheme == "mqtts":
            client.tls_set(ca_certs=self.cafile)

        def on_connect(c, userdata, flags, rc):
            if rc != 0:
                self.link.failed(mqtt.connack_string(rc))
                return
            self.link.connected()
            c.subscribe(self.topic, qos=1)

        def on_subscribe(c, userdata, mid, granted_qos):
            self.ready()

        def on_disconnect(c, userdata, rc):
            self.subscribed = False
            if rc != 0 and not self._stop.is_set():
                self.link.failed(mqtt.error_string(rc))

        def on_message(c, userdata, message):
            # Returning sends the PUBACK: the commit comes first. A failed
            # commit ends the source unacknowledged.
            self.last = time.monotonic()
            try:
                sink(*split([(message.topic, message.payload)]))
            except BaseException as e:
                failure.append(e)
                self._stop.set()
                c.disconnect()
                raise

        client.on_connect, client.on_disconnect = on_connect, on_disconnect
        client.on_subscribe = on_subscribe
        client.on_message = on_message
        client.connect_async(self.broker.host, self.broker.port, keepalive=10)
        client.loop_start()
        try:
            while not self._stop.wait(0.05):
                if self.idle_past(idle):
                    break
        finally:
            client.disconnect()
            client.loop_stop()
        if failure:
            raise failure[0]


class AmqpSource(Source):
    def routing_key(self) -> str:
        return ".".join({"+": "*"}.get(level, level) for level in self.topic.split("/"))

    def run(self, sink: Sink, idle: Optional[float]) -> None:
        import pika
        import pika.exceptions
        vhost = self.broker.path or "/"
        credentials = pika.PlainCredentials(self.broker.user or "guest",
                                            self.broker.password or "guest")
        ssl_options = None
        if self.broker.scheme == "amqps":
            import ssl
            ssl_options = pika.SSLOptions(ssl.create_default_context(cafile=self.cafile),
                                          self.broker.host)
        parameters = pika.ConnectionParameters(
            host=self.broker.host, port=self.broker.port, virtual_host=vhost,
            credentials=credentials, heartbeat=10, blocked_connection_timeout=30,
            connection_attempts=1, socket_timeout=5, ssl_options=ssl_options)
        delay = 0.2
        while not self._stop.is_set():
            try:
                self._consume(pika.BlockingConnection(parameters), sink, idle)
                return
            except (pika.exceptions.AMQPError, OSError) as e:
                self.subscribed = False
                self.link.failed(str(e) or type(e).__name__)
            self._stop.wait(delay)
            delay = min(delay * 2, RETRY_LONGEST)

    def _consume(self, connection, sink: Sink, idle: Optional[float]) -> None:
        try:
            channel = connection.channel()
            channel.queue_declare(self.client_id, durable=True,
                                  arguments={"x-queue-type": "quorum"})
            channel.queue_bind(self.client_id, "amq.topic", self.routing_key())
            channel.basic_qos(prefetch_count=BATCH)
            self.link.connected()
            self.ready()
            batch: List[Tuple[str, bytes]] = []
            last_tag = None
            for method, _, body in channel.consume(self.client_id, inactivity_timeout=0.05):
                if method is not None:
                    batch.append((method.routing_key.replace(".", "/"), body))
                    last_tag = method.delivery_tag
                    self.last = time.monotonic()
                if batch and (method is None or len(batch) >= BATCH):
                    sink(*split(batch))
                    channel.basic_ack(last_tag, multiple=True)
                    batch = []
                if self._stop.is_set() or self.idle_past(idle):
                    break
            # What was taken but not committed goes back to the queue.
            channel.cancel()
        finally:
            if connection.is_open:
                connection.close()


def source_for(url: str, client_id: str, topic: Optional[str], cafile: Optional[str]) -> Source:
    broker = parse_url(url)
    if broker.scheme.startswith("mqtt"):
        return MqttSource(broker, client_id, topic or broker.path or "fleet/+/events", cafile)
    return AmqpSource(broker, client_id, topic or "fleet/+/events", cafile)
