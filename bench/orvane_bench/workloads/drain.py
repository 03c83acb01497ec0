"""Draining due items.

A backlog of due items drained in calls of a fixed limit, the clock 1 ms later each call: interval schedules
(every day, so each stays enabled once fired) through tick_schedules, and workflow instances waiting on timers
through resume_due_workflows. The same calls are timed at the start of the drain, with the whole backlog due,
and at its end, with a tenth of it left; a cost that grows with the due items shows as a slower start."""

import os

from ..native import native
from ..peers.workflows import OrvaneWorkflows
from .common import timed


DAY_MS = 86_400_000


def drain_variant(store):
    """"orvane-limit100-end" -> (100, "end")."""
    _, limit, window = store.split("-")
    return int(limit[len("limit"):]), window


def open_drain(kind, directory, due):
    """A store holding `due` items due at 0 to 999, and the call that drains them: (now, limit) -> items taken."""
    if kind == "schedules":
        store = native().Store.open(os.path.join(directory, "drain.orvane"), durability="relaxed")
        for i in range(due):
            store.create_schedule(b"h", b"", i % 1000, mode="interval", every_ms=DAY_MS)
        tick = store.tick_schedules
        return store, lambda now, limit: tick(now, limit)[1]
    made = OrvaneWorkflows(directory, "relaxed")
    made.arm_many(made.create_many([(None, 0)] * due), lambda j: j % 1000)
    resume = made.store.resume_due_workflows
    return made.store, lambda now, limit: resume(now, limit)["resumed"]


def w_drain(kind, store, directory, size):
    """Calls of one limit at the start or at the end of a drain of `size` (at least 1,000) due items, taking a
    tenth of them, after one untimed call of limit 1 (the first call reads the items into their index)."""
    limit, window = drain_variant(store)
    calls = max(1, size // 10 // limit)
    s, take = open_drain(kind, directory, size)
    now = 1000
    left = size - take(now, 1)
    if window == "end":
        while left > calls * limit:
            now += 1
            left -= take(now, min(limit, left - calls * limit))
    taken = 0

    def loop():
        nonlocal taken, now
        for _ in range(calls):
            now += 1
            taken += take(now, limit)

    seconds = timed(loop)
    s.close()
    if taken != calls * limit:
        raise RuntimeError(f"{store}: {calls} calls of limit {limit} took {taken} items")
    return {"ops": calls, "seconds": seconds, "due": left}
