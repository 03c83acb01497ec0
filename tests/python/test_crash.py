"""Process crashes.

A child process commits a deterministic stream of transactions (single puts and deletes, Python
transactions with core writes, collection records and objects) and prints the number of each one as soon
as its commit has returned. The parent kills it with SIGKILL at random moments, many times over. After
each kill the file must verify, and reopening it must show exactly the state after the last reported
transaction or after the one following it (which may have committed before the report got out): every
reported commit is there, and no transaction is there in part.
"""
import hashlib
import os
import random
import select
import signal
import subprocess
import sys
import time

import pytest

import orvane_store
from orvane_store import _native

# The plan of transaction i, shared by the child (which runs it) and the parent (which replays it on a
# model). A step is applied either through one-shot Store calls or through one Python Transaction.
PLAN = r'''
import hashlib

COLLECTION = b"crash"

def value(i, n):
    return (b"%d:" % i) * (1 + n % 40)

def plan(i):
    kind = i % 4
    if kind == 0:
        return "single", [("put", b"u%06d" % i, value(i, i * 7))]
    if kind == 1:
        return "txn", [("put", b"t%06d.a" % i, value(i, 3)),
                       ("put", b"t%06d.b" % i, value(i, i)),
                       ("delete", b"u%06d" % (i - 1)),
                       ("put", b"last", b"%d" % i)]
    if kind == 2:
        return "single", [("delete", b"t%06d.a" % (i - 1))]
    return "txn", [("record", b"%06d" % i, value(i, 5)),
                   ("object", b"object %d " % i * (1 + i % 50)),
                   ("put", b"last", b"%d" % i),
                   ("delete", b"t%06d.b" % (i - 2))]

def run(store, i):
    mode, ops = plan(i)
    if mode == "single":
        op = ops[0]
        if op[0] == "put":
            store.put(op[1], op[2])
        else:
            store.delete(op[1])
        return
    txn = store.transaction()
    for op in ops:
        if op[0] == "put":
            txn.put(op[1], op[2])
        elif op[0] == "delete":
            txn.delete(op[1])
        elif op[0] == "record":
            txn.upsert_record(COLLECTION, op[1], op[2], indexes=[(b"len", b"%d" % len(op[2]))])
        elif op[0] == "object":
            txn.put_object(op[1])
    txn.commit()
'''

CHILD = PLAN + r'''
import sys
from orvane_store import _native

path, durability, start = sys.argv[1], sys.argv[2], int(sys.argv[3])
store = _native.Store.open(path, durability=durability)
store.create_collection(COLLECTION)
store.define_index(COLLECTION, b"len")
i = start
while True:
    run(store, i)
    sys.stdout.write("%d\n" % i)
    sys.stdout.flush()
    i += 1
'''

plan_ns = {}
exec(PLAN, plan_ns)
plan = plan_ns["plan"]
COLLECTION = plan_ns["COLLECTION"]


class Model:
    """The state the stream should have produced after a given number of transactions."""

    def __init__(self):
        self.pairs = {}
        self.records = {}
        self.objects = set()

    def copy(self):
        m = Model()
        m.pairs, m.records, m.objects = dict(self.pairs), dict(self.records), set(self.objects)
        return m

    def apply(self, i):
        for op in plan(i)[1]:
            if op[0] == "put":
                self.pairs[op[1]] = op[2]
            elif op[0] == "delete":
                self.pairs.pop(op[1], None)
            elif op[0] == "record":
                self.records[op[1]] = op[2]
            elif op[0] == "object":
                self.objects.add(op[1])


def observe(store, candidates):
    """Which candidate model the store matches exactly, or None."""
    pairs = {k: v for k, v in store.scan_prefix(b"") if not k.startswith(b"\xffmlx:")}
    records = {pk: v for pk, v, _ in store.scan_collection(COLLECTION)}
    contents = set().union(*(m.objects for m in candidates))
    objects = {c for c in contents if store.get_object(hashlib.sha256(c).digest()) == c}
    for index, m in enumerate(candidates):
        if (pairs, records, objects) == (m.pairs, m.records, m.objects):
            return index
    return None


def child_env():
    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(os.path.abspath(orvane_store.__file__)))
    env["PYTHONPATH"] = root + os.pathsep + env.get("PYTHONPATH", "")
    return env


def run_and_kill(path, durability, start, rng, env):
    """Starts the child at transaction `start`, kills it at a random moment after its first report and
    gives the numbers it reported."""
    # Without syncs the child commits some twenty times faster; a shorter window keeps the stream short.
    window = 0.015 if durability == "relaxed" else 0.12
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, path, durability, str(start)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=os.path.dirname(path),
    )
    buf = b""
    deadline = time.monotonic() + 20
    # Now and then the kill comes before the first commit, while the child imports or opens the store.
    kill_at = time.monotonic() + rng.uniform(0.02, 0.25) if rng.random() < 0.2 else None
    try:
        while True:
            now = time.monotonic()
            if kill_at is not None and now >= kill_at:
                break
            assert now < deadline, "child made no progress: " + child.stderr.read1().decode(errors="replace")
            ready, _, _ = select.select([child.stdout], [], [], 0.005)
            if ready:
                chunk = os.read(child.stdout.fileno(), 65536)
                if not chunk:
                    pytest.fail("child exited: " + child.stderr.read().decode(errors="replace"))
                buf += chunk
                if kill_at is None:
                    kill_at = time.monotonic() + rng.uniform(0.0, window)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    rest = child.stdout.read()
    child.stdout.close()
    child.stderr.close()
    buf += rest
    reported = [int(line) for line in buf.split(b"\n") if line.strip()]
    assert reported == list(range(start, start + len(reported)))
    return reported


@pytest.mark.parametrize("durability", ["strict", "data", "relaxed"])
def test_sigkill_never_loses_a_reported_commit_or_shows_half_a_transaction(tmp_path, durability):
    seed = int(os.environ.get("ORVANE_CRASH_SEED", "20240517")) + len(durability)
    rng = random.Random(seed)
    path = str(tmp_path / "crash.orvane")
    env = child_env()
    model = Model()
    start = 0
    kills = int(os.environ.get("ORVANE_CRASH_KILLS", "12"))
    for round_ in range(kills):
        reported = run_and_kill(path, durability, start, rng, env)
        last = reported[-1] if reported else start - 1
        # The candidates: the state after the last report, and after the transaction that follows it.
        for i in range(start, last + 1):
            model.apply(i)
        after_next = model.copy()
        after_next.apply(last + 1)

        report = _native.Store.verify(path)
        with _native.Store.open(path, durability=durability) as store:
            got = observe(store, [model, after_next])
        assert got is not None, f"seed {seed}, round {round_}: state matches neither step {last} nor {last + 1}"
        if got == 1:
            model = after_next
            last += 1
        assert report.valid_bytes <= report.file_bytes
        start = last + 1
    assert start > 0  # the stream made progress across the kills


# ---- Outbox events staged with core puts -----------------------------------------------------------------
#
# Transaction i puts two keys and stages three outbox events (payloads b"i:j") in one Python Transaction. After
# each kill every reported transaction shows all of its events and puts, sharing one tx id of its own, and the
# one in flight shows all of them or none.

OUTBOX_EVENTS = 3

OUTBOX_CHILD = r'''
import sys
from orvane_store import _native

path, durability, start = sys.argv[1], sys.argv[2], int(sys.argv[3])
store = _native.Store.open(path, durability=durability)
i = start
while True:
    with store.transaction() as tx:
        tx.put(b"o%06d.a" % i, b"%d" % i)
        for j in range(EVENTS):
            tx.emit_event(b"crash", b"%d:%d" % (i, j), i)
        tx.put(b"o%06d.b" % i, b"%d" % i)
    sys.stdout.write("%d\n" % i)
    sys.stdout.flush()
    i += 1
'''.replace("EVENTS", str(OUTBOX_EVENTS))


def outbox_state(store):
    """Per transaction number: its puts and the (tx id, event number) of its events."""
    puts, events = {}, {}
    for key, _ in store.scan_prefix(b"o"):
        puts.setdefault(int(key[1:7]), set()).add(key[-1:])
    for event in store.outbox_events_after(None, 0):
        i, j = (int(x) for x in event["payload"].split(b":"))
        assert event["created_at_ms"] == i
        events.setdefault(i, set()).add((event["tx_id"], j))
    return puts, events


def run_outbox_child(path, durability, start, rng, env):
    """run_and_kill with the outbox child in place of the main one."""
    global CHILD
    saved, CHILD = CHILD, OUTBOX_CHILD
    try:
        return run_and_kill(path, durability, start, rng, env)
    finally:
        CHILD = saved


@pytest.mark.parametrize("durability", ["strict", "relaxed"])
def test_sigkill_keeps_staged_outbox_events_with_their_commit(tmp_path, durability):
    seed = int(os.environ.get("ORVANE_CRASH_SEED", "20240517")) + 7 * len(durability)
    rng = random.Random(seed)
    path = str(tmp_path / "outbox.orvane")
    env = child_env()
    start = 0
    for round_ in range(int(os.environ.get("ORVANE_CRASH_KILLS", "12")) // 2):
        reported = run_outbox_child(path, durability, start, rng, env)
        last = reported[-1] if reported else start - 1
        with _native.Store.open(path, durability=durability) as store:
            puts, events = outbox_state(store)
        in_flight = last + 1
        committed = in_flight in puts or in_flight in events
        top = in_flight if committed else last
        assert set(puts) == set(events) == set(range(top + 1)), f"seed {seed}, round {round_}"
        tx_ids = set()
        for i in range(top + 1):
            assert puts[i] == {b"a", b"b"}, (seed, round_, i)
            assert sorted(j for _, j in events[i]) == list(range(OUTBOX_EVENTS)), (seed, round_, i)
            (tx_id,) = {t for t, _ in events[i]}  # one id per transaction, never another's
            assert tx_id not in tx_ids
            tx_ids.add(tx_id)
        start = top + 1
    assert start > 0
