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


# ---- jobs ----------------------------------------------------------------------------------------

JOBS_CHILD = r'''
import sys
from orvane_store import _native

path, durability, start = sys.argv[1], sys.argv[2], int(sys.argv[3])
store = _native.Store.open(path, durability=durability)
claimed = []
i = start
while True:
    kind = i % 4
    if kind == 0:
        line = "S %s" % store.submit_job(b"crash", b"%d" % i, i).hex()
    elif kind == 1:
        job = store.claim_job(i, 10**12, handlers=[b"crash"])
        if job is not None:
            claimed.append((job["id"], job["lease_generation"]))
        line = "C %s" % (job["id"].hex() if job else "-")
    elif kind == 2:
        line = "D -"
        if claimed:
            job_id, generation = claimed.pop(0)
            store.complete_job(job_id, generation, i)
            line = "D %s" % job_id.hex()
    else:
        txn = store.transaction()
        txn.put(b"tx%d" % i, b"v")
        txn.enqueue_job(b"crash", b"a%d" % i, i)
        txn.enqueue_job(b"crash", b"b%d" % i, i, idempotency_key=b"key%d" % i)
        results = txn.commit_with_results()
        line = "T %s %s" % (results[1]["id"].hex(), results[2]["id"].hex())
    sys.stdout.write("%d %s\n" % (i, line))
    sys.stdout.flush()
    i += 1
'''


def run_jobs_and_kill(path, durability, start, rng, env):
    """Runs the job stream from step `start` until a random kill after its first report; gives the
    reported lines as (step, word, ids)."""
    child = subprocess.Popen(
        [sys.executable, "-c", JOBS_CHILD, path, durability, str(start)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=os.path.dirname(path),
    )
    buf = b""
    deadline = time.monotonic() + 20
    kill_at = None
    window = 0.02 if durability == "relaxed" else 0.15
    try:
        while kill_at is None or time.monotonic() < kill_at:
            assert time.monotonic() < deadline, "child made no progress: " + child.stderr.read1().decode(errors="replace")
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
    buf += child.stdout.read()
    child.stdout.close()
    child.stderr.close()
    complete = buf[: buf.rfind(b"\n") + 1]
    out = []
    for line in complete.decode().splitlines():
        step, word, *ids = line.split()
        out.append((int(step), word, [bytes.fromhex(x) for x in ids if x != "-"]))
    assert [s for s, _, _ in out] == list(range(start, start + len(out)))
    return out


@pytest.mark.parametrize("durability", ["strict", "data", "relaxed"])
def test_sigkill_keeps_every_reported_job_with_its_history(tmp_path, durability):
    seed = int(os.environ.get("ORVANE_CRASH_SEED", "20240517")) + 7 * len(durability)
    rng = random.Random(seed)
    path = str(tmp_path / "jobs.orvane")
    env = child_env()
    created, claimed, completed = set(), set(), set()
    start = 0
    for round_ in range(int(os.environ.get("ORVANE_CRASH_KILLS", "12")) // 2):
        reported = run_jobs_and_kill(path, durability, start, rng, env)
        for _, word, ids in reported:
            {"S": created, "T": created, "C": claimed, "D": completed}[word].update(ids)
        start = (reported[-1][0] + 2) if reported else start + 1  # the step after a report may have committed

        _native.Store.verify(path)
        with _native.Store.open(path, durability=durability) as store:
            where = f"seed {seed}, round {round_}"
            for job_id in created:
                job = store.get_job(job_id)
                assert job is not None, where
                history = store.job_history(job_id)
                assert [h[0] for h in history] == list(range(len(history))), where
                assert history[0][2] == "submitted", where
                assert history[0][3] in (b"", b"transactional"), where
            for job_id in claimed:
                assert store.get_job(job_id)["state"] in ("leased", "completed"), where
                assert "claimed" in [h[2] for h in store.job_history(job_id)], where
            for job_id in completed:
                assert store.get_job(job_id)["state"] == "completed", where
                assert store.job_history(job_id)[-1][2] == "completed", where
            stats = store.job_stats()
            assert stats["total"] == stats["ready"] + stats["leased"] + stats["completed"]
    assert created and completed  # the streams made progress
    # Nothing completed can be claimed again, whatever the time.
    with _native.Store.open(path, durability=durability) as store:
        done = {j["id"] for j in store.list_jobs() if j["state"] == "completed"}
        assert completed <= done
        while (job := store.claim_job(2**62, 1)) is not None:
            assert job["id"] not in done
