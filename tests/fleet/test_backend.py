# SPDX-License-Identifier: MIT
"""ce-fleet against real brokers and a real PostgreSQL: what it counts, and
that a back end killed mid-stream and started again leaves every event in
the table exactly once."""
from __future__ import annotations

import json
import shutil
import signal
from dataclasses import dataclass
from typing import List, Tuple

import pytest

from fleetctl import Fleet, Publisher, numbered, publish
from services import Mosquitto, Postgres, RabbitCluster, wait_until

pytest.importorskip("paho.mqtt.client", reason="python3-paho-mqtt")


@pytest.fixture
def mosquitto(tmp_path):
    broker = Mosquitto(tmp_path, "mosquitto")
    yield broker
    broker.stop()


@pytest.fixture(scope="module")
def rabbit(tmp_path_factory):
    if not shutil.which("/usr/lib/rabbitmq/bin/rabbitmq-server"):
        pytest.skip("no RabbitMQ (rabbitmq-server)")
    cluster = RabbitCluster(tmp_path_factory.mktemp("rabbit"))
    yield cluster
    cluster.stop()


@pytest.fixture
def postgres(tmp_path):
    pytest.importorskip("psycopg2", reason="python3-psycopg2")
    db = Postgres(tmp_path)
    yield db
    db.stop()


# ---- counting ----------------------------------------------------------------

@dataclass(frozen=True)
class Case:
    name: str
    sent: Tuple[Tuple[str, int], ...]  # (run, seq) in the order sent
    rows: Tuple[Tuple[str, int, int, int], ...]  # (run, delivered, missing, duplicated)


COUNT_CASES = [
    # ordinary
    Case("in-order", (("r1", 1), ("r1", 2), ("r1", 3)), (("r1", 3, 0, 0),)),
    Case("out-of-order", (("r1", 3), ("r1", 1), ("r1", 2)), (("r1", 3, 0, 0),)),
    # what is missing
    Case("a-gap", (("r1", 1), ("r1", 2), ("r1", 5)), (("r1", 3, 2, 0),)),
    Case("the-first-lost", (("r1", 2), ("r1", 3)), (("r1", 2, 1, 0),)),
    # copies
    Case("a-copy", (("r1", 1), ("r1", 2), ("r1", 2), ("r1", 2), ("r1", 3)), (("r1", 3, 0, 2),)),
    # runs apart: a restarted device numbers again from its first
    Case("two-runs", (("r1", 1), ("r1", 2), ("r2", 1), ("r1", 3)),
         (("r1", 3, 0, 0), ("r2", 1, 0, 0))),
]

UNNUMBERED = [b"hello", b"[1, 2]", b'{"device": "d", "run": "r"}',
              b'{"device": "d", "run": "r", "seq": "1"}', b'{"device": "d", "run": "r", "seq": true}',
              b'{"device": "", "run": "r", "seq": 1}', b'{"device": "d", "run": "r", "seq": -1}']


def test_counts_each_run_apart(mosquitto, tmp_path):
    # The session exists before anything is sent: the broker holds for it.
    first = Fleet([f"mqtt://127.0.0.1:{mosquitto.port}/fleet/+/events", "--idle", "0"],
                  tmp_path / "session.json")
    assert first.finish()[0] == 0
    messages = [numbered(case.name, run, seq) for case in COUNT_CASES for run, seq in case.sent]
    messages += [("fleet/odd/events", payload) for payload in UNNUMBERED]
    publish("127.0.0.1", mosquitto.port, messages, "publisher")

    fleet = Fleet([f"mqtt://127.0.0.1:{mosquitto.port}/fleet/+/events", "--idle", "1"],
                  tmp_path / "report.json")
    code, report = fleet.finish()
    assert code == 1, "something is missing"
    got = {(row["device"], row["run"]): (row["delivered"], row["missing"], row["duplicated"])
           for row in report["runs"]}
    expected = {}
    for case in COUNT_CASES:
        for run, delivered, missing, duplicated in case.rows:
            expected[(case.name, run)] = (delivered, missing, duplicated)
    assert got == expected
    assert report["unnumbered"] == len(UNNUMBERED)
    assert report["missing"] == 3 and report["duplicated"] == 2
    # The table says the same, a row per run and the total.
    table = fleet.stdout.splitlines()
    assert table[0].split() == ["device", "run", "delivered", "missing", "duplicated"]
    assert ["a-gap", "r1", "3", "2", "0"] in [line.split() for line in table]
    assert table[-2].split()[-3:] == [str(report["delivered"]), "3", "2"]


# ---- killed and restarted --------------------------------------------------------

EVENTS = 3000


def killed_and_restarted(fleet_args: List[str], publish_to: Tuple[str, int], db: Postgres,
                         tmp_path, reading: str) -> None:
    """Starts ce-fleet, sends EVENTS numbered events in one unpaced burst,
    SIGKILLs ce-fleet once part are in the table, starts it again until the
    broker has nothing more, then reads the table."""
    fleet = Fleet(fleet_args, tmp_path / "first.json")
    fleet.wait_line(reading)
    sender = Publisher(*publish_to, [
        numbered("device-1", "run-a", seq) for seq in range(1, EVENTS + 1)], "publisher")
    sender.start()
    wait_until("a part of the burst in the table",
               lambda: db.query("SELECT count(*) FROM fleet_events")[0][0] >= EVENTS // 5, 60)
    fleet.popen.send_signal(signal.SIGKILL)
    fleet.finish()
    sender.join(timeout=120)
    landed_at_kill = db.query("SELECT count(*) FROM fleet_events")[0][0]
    assert landed_at_kill < EVENTS, "the kill came after the whole burst: it proves nothing"

    again = Fleet(fleet_args[:-2] + ["--idle", "2"], tmp_path / "again.json")
    code, report = again.finish()
    assert code == 0, (again.lines, again.stdout)
    seqs = [row[0] for row in db.query(
        "SELECT seq FROM fleet_events WHERE device = 'device-1' AND run = 'run-a' ORDER BY seq")]
    assert seqs == list(range(1, EVENTS + 1))
    assert db.query("SELECT count(*) FROM fleet_events")[0][0] == EVENTS
    stored = db.query("SELECT payload FROM fleet_events WHERE seq = 17")[0][0]
    assert stored == json.loads(numbered("device-1", "run-a", 17)[1])
    [row] = report["runs"]
    assert (row["delivered"], row["missing"]) == (EVENTS, 0)
    # What the broker gave again after the kill was committed once; its
    # copies are said, not kept.
    assert row["duplicated"] == db.query("SELECT coalesce(sum(copies), 0) FROM fleet_duplicates")[0][0]


def test_mqtt_back_end_killed_and_restarted(mosquitto, postgres, tmp_path):
    killed_and_restarted([f"mqtt://127.0.0.1:{mosquitto.port}/fleet/+/events",
                          "--database", postgres.dsn, "--idle", "600"],
                         ("127.0.0.1", mosquitto.port), postgres, tmp_path,
                         "reading mqtt broker")


def test_amqp_back_end_killed_and_restarted(rabbit, postgres, tmp_path):
    killed_and_restarted([f"amqp://127.0.0.1:{rabbit.amqp[0]}/", "--id", "ce-fleet-kill",
                          "--database", postgres.dsn, "--idle", "600"],
                         ("127.0.0.1", rabbit.mqtt[0]), postgres, tmp_path,
                         "reading amqp broker")


def test_report_of_the_table_alone(mosquitto, postgres, tmp_path):
    fleet = Fleet([f"mqtt://127.0.0.1:{mosquitto.port}/fleet/+/events", "--idle", "0",
                   "--database", postgres.dsn], tmp_path / "session.json")
    assert fleet.finish()[0] == 0
    publish("127.0.0.1", mosquitto.port,
            [numbered("d", "r", seq) for seq in (1, 2, 4)], "publisher")
    assert Fleet([f"mqtt://127.0.0.1:{mosquitto.port}/fleet/+/events", "--idle", "1",
                  "--database", postgres.dsn], tmp_path / "landed.json").finish()[0] == 1
    code, report = Fleet(["--database", postgres.dsn], tmp_path / "table.json").finish()
    assert code == 1
    assert [(r["device"], r["run"], r["delivered"], r["missing"]) for r in report["runs"]] == \
        [("d", "r", 3, 1)]


# ---- refused at the start ----------------------------------------------------------

REFUSED = [
    ("no-source", [], "give a broker's URL, or --database"),
    ("other-scheme", ["http://127.0.0.1/fleet"], "not mqtt://"),
    ("no-host", ["mqtt:///fleet/+/events"], "not mqtt://"),
    ("bad-port", ["mqtt://127.0.0.1:99999/fleet"], "the port is not a number"),
    ("no-database", ["--database", "host=/nonexistent user=fleet dbname=postgres"],
     "cannot open the database"),
]


@pytest.mark.parametrize("args,words", [case[1:] for case in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_at_the_start(args, words, tmp_path):
    fleet = Fleet(args, tmp_path / "report.json")
    code, report = fleet.finish(timeout=30)
    assert code == 2 and report is None
    assert any(words in line for line in fleet.lines), fleet.lines
