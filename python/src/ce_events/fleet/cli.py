# SPDX-License-Identifier: MIT
"""ce-fleet's command line: read a broker, land and count, then report."""
from __future__ import annotations

import argparse
import signal
import sys
from typing import List, Optional

from . import report
from .sources import say, source_for
from .tally import DatabaseTally, MemoryTally

EXIT_COMPLETE, EXIT_MISSING, EXIT_FAILED = 0, 1, 2


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="ce-fleet",
        description="Reads a fleet's numbered events from a broker, lands each once "
                    "in PostgreSQL, and reports per device and run what was delivered, "
                    "what is missing and what came twice. Exits 1 when anything is missing.")
    p.add_argument("url", nargs="?",
                   help="mqtt[s]://[user[:password]@]host[:port][/topic filter] or "
                        "amqp[s]://[user[:password]@]host[:port][/virtual host]; "
                        "without it, the report of what --database holds")
    p.add_argument("-t", "--topic", help="the topic filter (default: the MQTT URL's path, "
                                         "or fleet/+/events)")
    p.add_argument("-i", "--id", default="ce-fleet",
                   help="the session's client id, or the AMQP queue's name (default: ce-fleet)")
    p.add_argument("-d", "--database", metavar="DSN",
                   help="PostgreSQL connection string; without it events are counted in memory")
    p.add_argument("--idle", type=float, metavar="SECONDS",
                   help="stop once SECONDS pass subscribed with nothing received "
                        "(default: at SIGINT or SIGTERM)")
    p.add_argument("--first", type=int, default=1, metavar="N",
                   help="the number of a run's first event (default: 1)")
    p.add_argument("--json", metavar="FILE", help="also write the report as JSON to FILE (- for stdout)")
    p.add_argument("--cafile", help="the CA certificates for mqtts:// and amqps://")
    return p


def main(argv: Optional[List[str]] = None) -> int:
    args = parser().parse_args(argv)
    if args.url is None and args.database is None:
        parser().error("give a broker's URL, or --database for its report")
    try:
        source = source_for(args.url, args.id, args.topic, args.cafile) if args.url else None
    except ValueError as e:
        parser().error(str(e))
    try:
        tally = DatabaseTally(args.database) if args.database else MemoryTally()
    except Exception as e:  # psycopg2's errors carry the server's words
        say(f"cannot open the database: {str(e).strip()}")
        return EXIT_FAILED
    if source is not None:
        for signo in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signo, lambda *_: source.stop())
        try:
            source.run(tally.land, args.idle)
        except Exception as e:
            say(f"stopped: {str(e).strip() or type(e).__name__}; what was not committed "
                "stays at the broker")
            tally.close()
            return EXIT_FAILED
    result = report.as_dict(tally.runs(), args.first, tally.unnumbered_count())
    tally.close()
    report.write_table(result, sys.stderr if args.json == "-" else sys.stdout)
    if args.json == "-":
        report.write_json(result, sys.stdout)
    elif args.json:
        with open(args.json, "w") as out:
            report.write_json(result, out)
    return EXIT_MISSING if result["missing"] else EXIT_COMPLETE
