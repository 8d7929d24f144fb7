# SPDX-License-Identifier: MIT
"""The report: one row per device and run, as a table and as JSON."""
from __future__ import annotations

import json
from typing import List, TextIO

from .tally import Run

COLUMNS = ("device", "run", "delivered", "missing", "duplicated")


def as_dict(runs: List[Run], first: int, unnumbered: int) -> dict:
    rows = [{"device": r.device, "run": r.run, "delivered": r.delivered,
             "missing": r.missing(first), "duplicated": r.duplicated,
             "lowest": r.lowest, "highest": r.highest} for r in runs]
    return {
        "runs": rows,
        "devices": len({r.device for r in runs}),
        "delivered": sum(row["delivered"] for row in rows),
        "missing": sum(row["missing"] for row in rows),
        "duplicated": sum(row["duplicated"] for row in rows),
        "unnumbered": unnumbered,
    }


def write_json(report: dict, out: TextIO) -> None:
    json.dump(report, out, indent=1)
    out.write("\n")


def write_table(report: dict, out: TextIO) -> None:
    rows = [[str(row[c]) for c in COLUMNS] for row in report["runs"]]
    total = ["total", f"{len(report['runs'])} runs of {report['devices']} devices",
             str(report["delivered"]), str(report["missing"]), str(report["duplicated"])]
    widths = [max(len(c), *(len(r[i]) for r in rows + [total])) for i, c in enumerate(COLUMNS)]
    def line(cells):
        text = [cells[0].ljust(widths[0]), cells[1].ljust(widths[1])]
        text += [cell.rjust(width) for cell, width in zip(cells[2:], widths[2:])]
        out.write("  ".join(text).rstrip() + "\n")
    line(list(COLUMNS))
    for r in rows:
        line(r)
    line(total)
    if report["unnumbered"]:
        out.write(f"unnumbered: {report['unnumbered']} events without device, run and seq, not counted above\n")
