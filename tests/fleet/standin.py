# SPDX-License-Identifier: MIT
"""A device's numbered publisher standing in for ce-listen's output: the
events of one run, numbered from 1, published at QoS 1 under a persistent
session through the fleet's load balancer, resent after a reconnect.

  standin.py HOST PORT DEVICE RUN COUNT RATE

Ends when COUNT events are acknowledged, or at SIGTERM once what was
published is (60 s at most); prints {"device", "run", "offered",
"acknowledged"} as its last line.
"""
from __future__ import annotations

import json
import signal
import sys
import threading
import time

import paho.mqtt.client as mqtt


def main() -> int:
    host, port, device, run, count, rate = sys.argv[1:7]
    port, count, rate = int(port), int(count), float(rate)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    kwargs = dict(client_id=f"standin-{device}", clean_session=False, protocol=mqtt.MQTTv311)
    if hasattr(mqtt, "CallbackAPIVersion"):
        client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, **kwargs)
    else:
        client = mqtt.Client(**kwargs)
    client.max_inflight_messages_set(20)
    client.max_queued_messages_set(0)
    client.reconnect_delay_set(0.1, 2)
    acknowledged = set()  # the mids of the PUBACKs: a run has fewer than 65,536
    client.on_publish = lambda c, userdata, mid: acknowledged.add(mid)
    client.connect_async(host, port, keepalive=5)
    client.loop_start()
    offered = 0
    start = time.monotonic()
    topic = f"fleet/{device}/events"
    for seq in range(1, count + 1):
        if stop.wait(max(0.0, start + seq / rate - time.monotonic())):
            break
        payload = json.dumps({"device": device, "run": run, "seq": seq})
        client.publish(topic, payload, qos=1)  # queued while the link is down
        offered += 1
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and len(acknowledged) < offered:
        time.sleep(0.05)
    client.disconnect()
    client.loop_stop()
    print(json.dumps({"device": device, "run": run, "offered": offered,
                      "acknowledged": len(acknowledged)}), flush=True)
    return 0 if len(acknowledged) == offered else 1


if __name__ == "__main__":
    sys.exit(main())
