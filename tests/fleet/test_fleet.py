# SPDX-License-Identifier: MIT
"""The fleet at CI size: devices in network namespaces of their own
publish numbered events through haproxy to a clustered broker while one
broker node is SIGKILLed, one device's link is down for 10 s and one
device is restarted; ce-fleet, reading the fleet into PostgreSQL, finds
every event: none missing, the copies counted and said.

CE_FLEET_DEVICES (30), CE_FLEET_SECONDS (40) and CE_FLEET_RATE (events a
second a device, 10) size it; bench/fleet.sh runs it larger."""
from __future__ import annotations

import os
import time

import pytest

from devices import StandInDevice
from engines import DEVICE_PORT, ENGINES
from fleetctl import Fleet
from network import Network, why_not
from services import Postgres

pytest.importorskip("paho.mqtt.client", reason="python3-paho-mqtt")
pytest.importorskip("psycopg2", reason="python3-psycopg2")

DEVICES = int(os.environ.get("CE_FLEET_DEVICES", "30"))
SECONDS = float(os.environ.get("CE_FLEET_SECONDS", "40"))
RATE = float(os.environ.get("CE_FLEET_RATE", "10"))
LINK_DOWN = 10.0


@pytest.fixture(scope="module")
def network():
    reason = why_not()
    if reason:
        pytest.skip(reason)
    net = Network(DEVICES)
    yield net
    net.remove()


@pytest.mark.parametrize("engine_name", sorted(ENGINES))
def test_fleet_accounts_for_every_event(engine_name, network, tmp_path, capsys):
    engine = ENGINES[engine_name](tmp_path, network.hub)
    db = Postgres(tmp_path)
    devices = [StandInDevice(network, k, DEVICE_PORT, tmp_path) for k in range(DEVICES)]
    fleet = None
    try:
        fleet = Fleet([engine.fleet_url, "--id", f"ce-fleet-{engine_name}", "--database", db.dsn,
                       "--idle", "8"], tmp_path / "report.json", netns=network.hub)
        fleet.wait_line("reading")
        count = int(SECONDS * RATE)
        for d in devices:
            d.start(count, RATE)
        start = time.monotonic()

        def at(fraction: float) -> None:
            time.sleep(max(0.0, start + SECONDS * fraction - time.monotonic()))

        at(0.2)
        killed = engine.kill_node()
        at(0.35)
        network.link(1, up=False)
        time.sleep(LINK_DOWN)  # the fault itself: the link is down this long
        network.link(1, up=True)
        at(0.6)
        first = devices[2].stop()
        devices[2].start(count - first["offered"], RATE)

        for d in devices:
            d.finish(timeout=SECONDS + 180)
        code, report = fleet.finish(timeout=300)
        fleet = None
    finally:
        for d in devices:
            d.kill()
        if fleet is not None:
            fleet.popen.kill()
            fleet.finish()
        engine.stop()
        db.stop()

    with capsys.disabled():
        print(f"\n{engine_name}: {DEVICES} devices, {killed} SIGKILLed, device 1's link "
              f"down {LINK_DOWN:.0f} s, device 2 restarted\n{said(report)}")
    sent = {(run["device"], run["run"]): run for d in devices for run in d.runs}
    assert all(run["acknowledged"] == run["offered"] for run in sent.values())
    got = {(row["device"], row["run"]): row for row in report["runs"]}
    assert set(got) == {key for key, run in sent.items() if run["offered"]}
    assert report["missing"] == 0 and code == 0
    for key, run in sent.items():
        if run["offered"]:
            assert got[key]["delivered"] == run["offered"], key
    assert len(devices[2].runs) == 2


def said(report: dict) -> str:
    rows = report["runs"]
    copies = [f"{r['device'][:8]}/{r['run'][:8]}: {r['duplicated']}" for r in rows if r["duplicated"]]
    return (f"{len(rows)} runs, {report['delivered']} delivered, {report['missing']} missing, "
            f"{report['duplicated']} duplicated" + (f" ({', '.join(copies)})" if copies else ""))

