# SPDX-License-Identifier: MIT
"""The package as installed: the pytest plugin's fixtures, and a library
that cannot be loaded said with where it was looked for."""
from __future__ import annotations

import os
import subprocess
import sys

import ce_events as ce


def test_cevent_receiver_gets_what_send_cevent_sends(ce_cevent_receiver: ce.Receiver) -> None:
    assert ce_cevent_receiver.port == ce.CEVENT_PORT
    ce.send_cevent("door", type=7, param1=3)
    d = ce_cevent_receiver.receive()
    assert d is not None
    assert d.length == 104
    e = ce.decode(d.data)
    assert e.name == b"door"
    assert e.cevent is not None
    assert (e.cevent.type, e.cevent.param1) == (7, 3)


def test_a_library_that_cannot_be_loaded_names_where_and_the_variable() -> None:
    cases = [
        ("a path that is not there", {"CE_EVENTS_LIBRARY": "/nonexistent/libce_events.so.1"},
         "cannot load CE_EVENTS_LIBRARY=/nonexistent/libce_events.so.1: "),
        ("by its SONAME, nowhere the loader looks", {"CE_EVENTS_LIBRARY": "",
                                                      "LD_LIBRARY_PATH": ""},
         "cannot load libce_events.so.1 where the dynamic loader looks"),
    ]
    for what, env, said in cases:
        run_env = {**os.environ, **env}
        p = subprocess.run([sys.executable, "-c", "import ce_events; ce_events.send_to_port(9, b'x')"],
                           env=run_env, capture_output=True, text=True, timeout=60)
        if what.startswith("by its SONAME") and p.returncode == 0:
            continue  # installed on this machine: nothing to name
        assert p.returncode != 0, what
        assert said in p.stderr, (what, p.stderr)
        assert "set CE_EVENTS_LIBRARY to its path" in p.stderr, (what, p.stderr)
