# SPDX-License-Identifier: MIT
"""Where the events land and are counted: in memory, or in PostgreSQL.

Either way an event is known by its device, run and seq; the second copy of
one is counted as a duplicate and not kept. A payload with no number is
kept aside (PostgreSQL) or only counted (memory): it cannot be told from
another.
"""
from __future__ import annotations

from collections import Counter, defaultdict
from dataclasses import dataclass
from typing import Dict, Iterable, List, Set, Tuple

from .event import Numbered

Key = Tuple[str, str]


@dataclass(frozen=True)
class Run:
    """One run of one device, as far as its events have come."""
    device: str
    run: str
    delivered: int  # distinct numbers
    lowest: int
    highest: int
    duplicated: int  # copies beyond the first

    def missing(self, first: int) -> int:
        """The numbers not seen from `first` (or the lowest seen, if lower)
        up to the highest seen: what is missing after the last one that
        came cannot be seen."""
        return self.highest - min(first, self.lowest) + 1 - self.delivered


class MemoryTally:
    def __init__(self) -> None:
        self._seen: Dict[Key, Set[int]] = defaultdict(set)
        self._duplicated: Counter = Counter()
        self.unnumbered = 0

    def land(self, events: Iterable[Numbered], unnumbered: Iterable[Tuple[str, bytes]] = ()) -> None:
        for e in events:
            seen = self._seen[(e.device, e.run)]
            if e.seq in seen:
                self._duplicated[(e.device, e.run)] += 1
            else:
                seen.add(e.seq)
        self.unnumbered += sum(1 for _ in unnumbered)

    def runs(self) -> List[Run]:
        return [Run(device, run, len(seqs), min(seqs), max(seqs),
                    self._duplicated[(device, run)])
                for (device, run), seqs in sorted(self._seen.items())]

    def unnumbered_count(self) -> int:
        return self.unnumbered

    def close(self) -> None:
        pass


SCHEMA = """
CREATE TABLE IF NOT EXISTS fleet_events (
  device   text NOT NULL,
  run      text NOT NULL,
  seq      bigint NOT NULL,
  received timestamptz NOT NULL DEFAULT now(),
  payload  jsonb NOT NULL,
  PRIMARY KEY (device, run, seq)
);
CREATE TABLE IF NOT EXISTS fleet_duplicates (
  device text NOT NULL,
  run    text NOT NULL,
  copies bigint NOT NULL,
  PRIMARY KEY (device, run)
);
CREATE TABLE IF NOT EXISTS fleet_unnumbered (
  received timestamptz NOT NULL DEFAULT now(),
  topic    text NOT NULL,
  payload  bytea NOT NULL
);
"""

INSERT = """
INSERT INTO fleet_events (device, run, seq, payload) VALUES %s
ON CONFLICT (device, run, seq) DO NOTHING
RETURNING device, run
"""

COUNT_DUPLICATES = """
INSERT INTO fleet_duplicates (device, run, copies) VALUES %s
ON CONFLICT (device, run) DO UPDATE SET copies = fleet_duplicates.copies + EXCLUDED.copies
"""

RUNS = """
SELECT e.device, e.run, count(*), min(e.seq), max(e.seq), coalesce(d.copies, 0)
FROM fleet_events e LEFT JOIN fleet_duplicates d USING (device, run)
GROUP BY e.device, e.run, d.copies
ORDER BY e.device, e.run
"""


class DatabaseTally:
    """Each batch in one transaction: when land() returns, the batch is
    committed, and only then may the caller acknowledge it to the broker.
    A copy of a committed event (the broker's redelivery of what was
    committed but not acknowledged) adds to fleet_duplicates alone."""

    def __init__(self, dsn: str) -> None:
        import psycopg2
        import psycopg2.extras
        self._extras = psycopg2.extras
        self._conn = psycopg2.connect(dsn)
        with self._conn, self._conn.cursor() as cur:
            cur.execute("SELECT pg_advisory_xact_lock(hashtext('ce-fleet schema'))")
            cur.execute(SCHEMA)

    def land(self, events: Iterable[Numbered], unnumbered: Iterable[Tuple[str, bytes]] = ()) -> None:
        events = list(events)
        unnumbered = list(unnumbered)
        with self._conn, self._conn.cursor() as cur:
            copies: Counter = Counter((e.device, e.run) for e in events)
            if events:
                rows = self._extras.execute_values(
                    cur, INSERT,
                    [(e.device, e.run, e.seq, e.payload.decode()) for e in events],
                    page_size=len(events), fetch=True)
                copies.subtract((device, run) for device, run in rows)
            more = [(device, run, n) for (device, run), n in copies.items() if n > 0]
            if more:
                self._extras.execute_values(cur, COUNT_DUPLICATES, more)
            if unnumbered:
                self._extras.execute_values(
                    cur, "INSERT INTO fleet_unnumbered (topic, payload) VALUES %s",
                    unnumbered)

    def runs(self) -> List[Run]:
        with self._conn, self._conn.cursor() as cur:
            cur.execute(RUNS)
            return [Run(*row) for row in cur.fetchall()]

    def unnumbered_count(self) -> int:
        with self._conn, self._conn.cursor() as cur:
            cur.execute("SELECT count(*) FROM fleet_unnumbered")
            return cur.fetchone()[0]

    def close(self) -> None:
        self._conn.close()
