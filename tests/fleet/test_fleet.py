# SPDX-License-Identifier: MIT
"""The fleet at CI size: devices in network namespaces of their own
publish numbered events through haproxy to a clustered broker while one
broker node is SIGKILLed, one device's link is down for 10 s and one
device is restarted; ce-fleet, reading the fleet into PostgreSQL, finds
every event: none missing, the copies counted and said.

CE_FLEET_DEVICES (30), CE_FLEET_SECONDS (40) and CE_FLEET_RATE (events a
second a device, 10) size it; bench/fleet.sh runs it larger. Run by hand
as root, from a build: CE_LISTEN=build/default/bin/ce-listen
CE_EVENTS_LIBRARY=build/default/src/libce_events.so.1
PYTHONPATH=python/src /usr/bin/python3 -m pytest tests/fleet"""
from __future__ import annotations

import os
import time
from pathlib import Path

import pytest

from devices import Device, listen_program
from engines import DEVICE_PORT, ENGINES
from fleetctl import Fleet
from network import Network, why_not
from services import Postgres, wait_until

pytest.importorskip("paho.mqtt.client", reason="python3-paho-mqtt")
pytest.importorskip("psycopg2", reason="python3-psycopg2")
if not listen_program():
    pytest.skip("CE_LISTEN names no ce-listen", allow_module_level=True)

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
    engine = db = fleet = None
    devices = []
    try:
        engine = ENGINES[engine_name](tmp_path, network.hub)
        db = Postgres(tmp_path)
        devices = [Device(network, k, DEVICE_PORT, tmp_path) for k in range(DEVICES)]
        fleet = Fleet([engine.fleet_url, "--id", f"ce-fleet-{engine_name}", "--database", db.dsn],
                      tmp_path / "report.json", netns=network.hub)
        fleet.wait_line("reading")
        for d in devices:
            d.start_listen()
        for d in devices:
            d.start_sender(int(SECONDS * RATE), RATE)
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
        devices[2].stop_listen()
        devices[2].start_listen()

        for d in devices:
            d.wait_sender(timeout=SECONDS + 180)
        sent_by = time.time()
        for d in devices:
            d.listen.terminate()  # all at once; stop_listen() waits for each
        for d in devices:
            d.stop_listen()
        # What the devices' brokers acknowledged, in the table: then the
        # report. Short of it after the wait, the report says what is not.
        delivered = sum(run["outputs"][0]["delivered"] for d in devices for run in d.runs)
        try:
            wait_until(f"{delivered} events in the table",
                       lambda: db.query("SELECT count(*) FROM fleet_events")[0][0] >= delivered,
                       180, every=0.5)
        except TimeoutError:
            pass
        fleet.popen.terminate()
        code, report = fleet.finish(timeout=300)
        table, fleet = fleet.stdout, None
        [(last,)] = db.query("SELECT extract(epoch FROM max(received))::float8 FROM fleet_events")
        settled = last - sent_by
        # Which namespace each device id is: the senders' value2.
        ids = dict(db.query("SELECT device, min((payload->'frame'->>'value2')::int) "
                            "FROM fleet_events GROUP BY device"))
    finally:
        for d in devices:
            d.kill()
        if fleet is not None:
            fleet.popen.kill()
            fleet.finish()
        if engine is not None:
            engine.stop()
        if db is not None:
            db.stop()

    # Said on the terminal, and kept in CE_FLEET_REPORT_DIR (bench/fleet.sh's)
    # or beside the test's servers' logs.
    text = (f"{engine_name}: {DEVICES} devices at {RATE:g} events/s for {SECONDS:g} s, "
            f"{killed} SIGKILLed, device 1's link down {LINK_DOWN:.0f} s, device 2 restarted; "
            f"the last event landed {settled:+.1f} s from the senders' end\n"
            f"{said(report)}\n{table}")
    Path(os.environ.get("CE_FLEET_REPORT_DIR", tmp_path), f"fleet-{engine_name}.txt").write_text(text)
    with capsys.disabled():
        print("\n" + text)
    # Each device's ce-listen delivered all it took, and ce-fleet has
    # each of those once, under the device's id, in as many runs.
    for d in devices:
        for run in d.runs:
            [mqtt] = run["outputs"]
            assert (mqtt["delivered"], mqtt["lost"]) == (run["events"], 0), (d.k, run)
    assert report["missing"] == 0 and code == 0
    assert devices[0].runs[0]["events"] == devices[0].sent == int(SECONDS * RATE)
    by_device = {}
    for row in report["runs"]:
        by_device.setdefault(ids[row["device"]], []).append(row)
    assert sorted(by_device) == list(range(DEVICES))
    for d in devices:
        rows = by_device[d.k]
        assert len(rows) == len(d.runs) == (2 if d.k == 2 else 1), (d.k, rows)
        assert sorted(r["delivered"] for r in rows) == \
            sorted(run["outputs"][0]["delivered"] for run in d.runs), (d.k, rows, d.runs)


def said(report: dict) -> str:
    rows = report["runs"]
    copies = [f"{r['device'][:8]}/{r['run'][:8]}: {r['duplicated']}" for r in rows if r["duplicated"]]
    return (f"{len(rows)} runs, {report['delivered']} delivered, {report['missing']} missing, "
            f"{report['duplicated']} duplicated" + (f" ({', '.join(copies)})" if copies else ""))

