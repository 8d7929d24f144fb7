# SPDX-License-Identifier: MIT
"""One Receiver shared by threads, and closed from another thread while
they wait: each datagram goes to one reader, whole, and a close wakes a
waiting reader, which returns without touching the freed receiver (this
suite runs under AddressSanitizer too)."""
from __future__ import annotations

import struct
import threading
import time
from typing import Callable, List

import pytest

import ce_events as ce

# How long a wait for a condition may take at most.
BOUND = 30.0


def task(thread: threading.Thread, name: str) -> str:
    try:
        with open(f"/proc/self/task/{thread.native_id}/{name}") as f:
            return f.read()
    except FileNotFoundError:  # it has ended
        return ""


def asleep(thread: threading.Thread) -> bool:
    """Whether the thread sleeps in a system call (state S in /proc)."""
    stat = task(thread, "stat")
    return bool(stat) and stat[stat.rindex(")") + 2] == "S"


def polling(thread: threading.Thread) -> bool:
    """Whether it sleeps in poll(2), as a reader waits for a datagram;
    where the kernel does not say where a task sleeps, whether it sleeps."""
    wchan = task(thread, "wchan")
    return "poll" in wchan if wchan not in ("", "0") else asleep(thread)


def wait_until(condition: Callable[[], bool], what: str) -> None:
    deadline = time.monotonic() + BOUND
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.005)


def payload(i: int) -> bytes:
    """Datagram i: its number eight times, so that bytes of two datagrams
    mixed into one would show."""
    return struct.pack("!I", i) * 8


def test_two_threads_reading_one_receiver_each_get_whole_distinct_datagrams() -> None:
    sent = 20_000
    with ce.Receiver(rcvbuf=1 << 22) as rx:
        got: List[List[bytes]] = [[], []]
        taken = threading.Condition()

        def read(mine: List[bytes]) -> None:
            for d in rx:  # until the close
                with taken:
                    mine.append(d.data)
                    taken.notify_all()

        readers = [threading.Thread(target=read, args=(g,), daemon=True) for g in got]
        for t in readers:
            t.start()
        # In rounds of 100, each sent once the last is taken: no datagram is
        # lost for want of room while the readers share the interpreter.
        for first in range(0, sent, 100):
            for i in range(first, first + 100):
                ce.send_to_port(rx.port, payload(i))
            with taken:
                assert taken.wait_for(lambda: len(got[0]) + len(got[1]) >= first + 100,
                                      BOUND), f"round at {first}"
        stats = rx.stats()
        rx.close()
        for t in readers:
            t.join(BOUND)
            assert not t.is_alive()
    every = got[0] + got[1]
    assert len(every) == sent
    assert sorted(every) == [payload(i) for i in range(sent)]
    assert got[0] and got[1], "both threads read"
    assert (stats.received, stats.kernel_lost) == (sent, 0)


def test_a_close_from_another_thread_wakes_each_waiting_reader() -> None:
    """A reader in read(), one in receive() and one iterating, each waiting
    for ever: the close wakes them; the iteration ends, the calls say closed."""
    rx = ce.Receiver()
    ended: List[str] = []
    lock = threading.Lock()

    def note(what: str) -> None:
        with lock:
            ended.append(what)

    def read() -> None:
        with pytest.raises(ValueError, match="closed"):
            rx.read(timeout=None)
        note("read")

    def receive() -> None:
        with pytest.raises(ValueError, match="closed"):
            rx.receive(timeout=None)
        note("receive")

    def iterate() -> None:
        assert list(rx) == []
        note("iterate")

    threads = [threading.Thread(target=f, daemon=True) for f in (read, receive, iterate)]
    for t in threads:
        t.start()
    # Each in its wait: one in poll, the others for their turn at the lock.
    wait_until(lambda: any(polling(t) for t in threads) and all(asleep(t) for t in threads),
               "the readers waiting")
    rx.close()
    for t in threads:
        t.join(BOUND)
        assert not t.is_alive()
    assert sorted(ended) == ["iterate", "read", "receive"]
    # Closed stays closed; a second close is nothing.
    rx.close()
    with pytest.raises(ValueError, match="closed"):
        rx.read()
    with pytest.raises(ValueError, match="closed"):
        rx.stats()


def test_a_close_during_a_flow_of_datagrams_stops_the_reader() -> None:
    """Closed while it takes datagrams as fast as they come: the reader
    stops between two batches, each datagram it took whole."""
    rx = ce.Receiver(rcvbuf=1 << 22)
    seen: List[bytes] = []
    raised: List[BaseException] = []
    stop = threading.Event()

    def read() -> None:
        try:
            for d in rx:
                seen.append(d.data)
        except BaseException as e:  # the iteration ends, it raises nothing
            raised.append(e)

    def send() -> None:
        i = 0
        while not stop.is_set():
            ce.send_to_port(port, payload(i))
            i += 1

    port = rx.port
    reader = threading.Thread(target=read, daemon=True)
    sender = threading.Thread(target=send, daemon=True)
    reader.start()
    sender.start()
    wait_until(lambda: len(seen) >= 1000, "a thousand datagrams taken")
    rx.close()
    reader.join(BOUND)
    stop.set()
    sender.join(BOUND)
    assert not reader.is_alive()
    assert raised == []
    assert all(d == d[:4] * 8 for d in seen)
    numbers = [struct.unpack_from("!I", d)[0] for d in seen]
    assert numbers == sorted(set(numbers))  # one sender's: in order, once each
