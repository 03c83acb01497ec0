"""Process crashes.

A child process commits a deterministic stream of transactions (single puts and deletes, Python
transactions with core writes, collection records and objects) and prints the number of each one as soon
as its commit has returned. The parent kills it with SIGKILL at random moments, many times over. After
each kill the file must verify, and reopening it must show exactly the state after the last reported
transaction or after the one following it (which may have committed before the report got out): every
reported commit is there, and no transaction is there in part.

Between those transactions the child also works a few queues (pushes of several priorities, claims, acks,
nacks and dead-letters) and reports each step once it returned, announcing an ack or dead-letter before
making it. After every kill: each reported push is still stored unless it was acked, no acked message comes
back, a dead-lettered one stays dead, ids are never reused, and draining a copy of the store at a far-future
time delivers every other message exactly once.
"""
import hashlib
import os
import random
import select
import shutil
import signal
import struct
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

# The queue steps of the child, one after each transaction; `say` reports a line.
QUEUE_PLAN = r'''
QUEUES = [b"crash-a", b"crash-b", b"crash-c"]
NOW_MS = 1000
LEASE_MS = 1000

def queue_step(store, i, say):
    name = QUEUES[i % 3]
    q = name.decode()
    if i % 2 == 0:
        say("push %s %d" % (q, store.push_queue(name, b"%d" % i, priority=i % 5 - 2)))
        return
    got = store.claim_queue(name, NOW_MS, LEASE_MS)
    if got is None:
        return
    mid, generation = got["id"], got["lease_generation"]
    say("claim %s %d" % (q, mid))
    action = (i // 2) % 4
    if action == 0:
        say("will-ack %s %d" % (q, mid))
        store.ack_queue(name, mid, generation)
        say("ack %s %d" % (q, mid))
    elif action == 1:
        store.nack_queue(name, mid, generation, 0)
        say("nack %s %d" % (q, mid))
    elif action == 2:
        say("will-dead %s %d" % (q, mid))
        store.dead_letter_queue(name, mid, generation)
        say("dead %s %d" % (q, mid))
    # action 3 leaves the lease running; it ends before the drain's time.
'''

CHILD = PLAN + QUEUE_PLAN + r'''
import sys
from orvane_store import _native

def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()

path, durability, start = sys.argv[1], sys.argv[2], int(sys.argv[3])
store = _native.Store.open(path, durability=durability)
store.create_collection(COLLECTION)
store.define_index(COLLECTION, b"len")
i = start
while True:
    run(store, i)
    say("%d" % i)
    queue_step(store, i, say)
    i += 1
'''

plan_ns = {}
exec(PLAN, plan_ns)
plan = plan_ns["plan"]
COLLECTION = plan_ns["COLLECTION"]
queue_ns = {}
exec(QUEUE_PLAN, queue_ns)
QUEUES = queue_ns["QUEUES"]
FAR_MS = 10**15  # after every lease the child takes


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


class QueueLedger:
    """What the child reported of its queues, over every kill."""

    def __init__(self):
        self.pushed = set()  # (queue, id)
        self.acked = set()
        self.dead = set()
        self.uncertain = set()  # announced acks and dead-letters whose report never came
        self.last_id = {q: 0 for q in QUEUES}

    def take(self, lines):
        announced = None
        for line in lines:
            word, name, mid = line.split()
            key = (name.encode(), int(mid))
            if word == "push":
                assert key[1] > self.last_id[key[0]], f"push reported id {key[1]} of {name} again or out of order"
                self.last_id[key[0]] = key[1]
                self.pushed.add(key)
            elif word in ("will-ack", "will-dead"):
                announced = key
            elif word in ("ack", "dead"):
                (self.acked if word == "ack" else self.dead).add(key)
                announced = None
            else:
                assert key not in self.acked | self.dead, f"{line}: a finished message was delivered again"
        if announced is not None:
            self.uncertain.add(announced)

    def check(self, store, path, where):
        """Checks the reopened store against the reports, then drains a copy of it."""
        present = {}
        for name in QUEUES:
            space = b"\xffmlx:q:" + struct.pack(">I", len(name)) + name
            for key, value in store.scan_prefix(space + b":m:"):
                present[(name, struct.unpack(">Q", key[-8:])[0])] = value[1]
            counter = store.get(space + b":next")
            next_id = struct.unpack("<Q", counter)[0] if counter is not None else 1
            assert next_id > max([self.last_id[name]] + [m for q, m in present if q == name]), where
        missing = self.pushed - self.acked - self.uncertain - present.keys()
        assert not missing, f"{where}: reported pushes lost: {sorted(missing)}"
        assert not self.acked & present.keys(), f"{where}: acked messages came back"
        assert all(present.get(key) == 2 for key in self.dead), f"{where}: a dead-lettered message is not dead"

        copy = path + ".drain"
        shutil.copyfile(path, copy)
        try:
            delivered = []
            with _native.Store.open(copy, durability="relaxed") as s:
                for name in QUEUES:
                    while (m := s.claim_queue(name, FAR_MS, FAR_MS)) is not None:
                        delivered.append((name, m["id"]))
        finally:
            os.remove(copy)
        assert len(delivered) == len(set(delivered)), f"{where}: a drain delivered a message twice"
        assert set(delivered) == {key for key, state in present.items() if state != 2}, where
        assert self.pushed - self.acked - self.dead - self.uncertain <= set(delivered), where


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
    # Now and then the kill comes before the first commit, while the child imports or opens the store (once
    # there is a store: a kill before the child created it would leave nothing to check).
    early = rng.random() < 0.2 and os.path.exists(path)
    kill_at = time.monotonic() + rng.uniform(0.02, 0.25) if early else None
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
    lines = [line.decode() for line in buf.split(b"\n") if line.strip()]
    reported = [int(line) for line in lines if line.isdigit()]
    assert reported == list(range(start, start + len(reported)))
    return reported, [line for line in lines if not line.isdigit()]


@pytest.mark.parametrize("durability", ["strict", "data", "relaxed"])
def test_sigkill_never_loses_a_reported_commit_or_shows_half_a_transaction(tmp_path, durability):
    seed = int(os.environ.get("ORVANE_CRASH_SEED", "20240517")) + len(durability)
    rng = random.Random(seed)
    path = str(tmp_path / "crash.orvane")
    env = child_env()
    model = Model()
    queues = QueueLedger()
    start = 0
    kills = int(os.environ.get("ORVANE_CRASH_KILLS", "12"))
    for round_ in range(kills):
        reported, queue_steps = run_and_kill(path, durability, start, rng, env)
        queues.take(queue_steps)
        last = reported[-1] if reported else start - 1
        # The candidates: the state after the last report, and after the transaction that follows it.
        for i in range(start, last + 1):
            model.apply(i)
        after_next = model.copy()
        after_next.apply(last + 1)

        report = _native.Store.verify(path)
        with _native.Store.open(path, durability=durability) as store:
            got = observe(store, [model, after_next])
            queues.check(store, path, f"seed {seed}, round {round_}")
        assert got is not None, f"seed {seed}, round {round_}: state matches neither step {last} nor {last + 1}"
        if got == 1:
            model = after_next
            last += 1
        assert report.valid_bytes <= report.file_bytes
        start = last + 1
    assert start > 0  # the stream made progress across the kills
    assert queues.pushed and queues.acked and queues.dead


# ---- Messaging staged with core puts ---------------------------------------------------------------------
#
# Transaction i puts two keys and stages three outbox events (payloads b"i:j"), a queue push and a stream
# append in one Python Transaction. After each kill every reported transaction shows all of its events, puts,
# message and entry, its events sharing one tx id of their own, and the one in flight shows all of them or none.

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
        tx.push_queue(b"crash", b"%d" % i, priority=i % 3)
        tx.append_stream(b"crash", b"%d" % i)
        tx.put(b"o%06d.b" % i, b"%d" % i)
    sys.stdout.write("%d\n" % i)
    sys.stdout.flush()
    i += 1
'''.replace("EVENTS", str(OUTBOX_EVENTS))


def outbox_state(store):
    """Per transaction number: its puts, queue message and stream entry (as b"a", b"b", b"q", b"s"), and the
    (tx id, event number) of its events."""
    puts, events = {}, {}
    for key, _ in store.scan_prefix(b"o"):
        puts.setdefault(int(key[1:7]), set()).add(key[-1:])
    for offset, payload in store.read_stream(b"crash", 0, 0xFFFFFFFF):
        assert int(payload) == offset  # one append per transaction, in order
        puts.setdefault(int(payload), set()).add(b"s")
    # Messages are read without claiming them: the store goes on with the next child.
    stats = store.queue_stats(b"crash")
    assert stats["total"] == stats["ready"]
    message_prefix = b"\xffmlx:q:\x00\x00\x00\x05crash:m:"
    for key, value in store.scan_prefix(message_prefix):
        payload = value[38:]
        assert int.from_bytes(key[-8:], "big") == int(payload) + 1  # ids follow the transactions
        puts.setdefault(int(payload), set()).add(b"q")
    assert len(store.scan_prefix(message_prefix)) == stats["total"]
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
        reported, _ = run_outbox_child(path, durability, start, rng, env)
        last = reported[-1] if reported else start - 1
        with _native.Store.open(path, durability=durability) as store:
            puts, events = outbox_state(store)
        in_flight = last + 1
        committed = in_flight in puts or in_flight in events
        top = in_flight if committed else last
        assert set(puts) == set(events) == set(range(top + 1)), f"seed {seed}, round {round_}"
        tx_ids = set()
        for i in range(top + 1):
            assert puts[i] == {b"a", b"b", b"q", b"s"}, (seed, round_, i)
            assert sorted(j for _, j in events[i]) == list(range(OUTBOX_EVENTS)), (seed, round_, i)
            (tx_id,) = {t for t, _ in events[i]}  # one id per transaction, never another's
            assert tx_id not in tx_ids
            tx_ids.add(tx_id)
        start = top + 1
    assert start > 0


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


# ---- workflows ------------------------------------------------------------------------------------
#
# The child drives workflows through a cycle of ten steps, one commit each: a parent and a child are
# created, the parent waits for a signal and the child for a timer, the signal comes, a resume sweep of
# limit 1 wakes the child, a Python transaction moves the parent, re-arms the child's timer, creates a
# second child and puts a key, and the three are completed, failed and cancelled. Each workflow is named
# by its type (b"w" and the step that created it), so the parent can tell them apart without their ids.
# After each kill, every history runs 0..n and ends at its instance's updated_at_ms with a kind that
# matches its status and wait, and the workflows and keys are those after the last reported step or the
# next one.

WORKFLOW_CYCLE = 10

WORKFLOW_CHILD = r'''
import sys
from orvane_store import _native

def name(k):
    return b"w%d" % k

def step(store, ids, i):
    b, mode = i - i % CYCLE, i % CYCLE
    parent, child, second = name(b), name(b + 1), name(b + 6)
    if mode == 0:
        ids[parent] = store.create_workflow(parent, b"s0", b"", i)
    elif mode == 1:
        ids[child] = store.create_workflow(child, b"s0", b"", i, parent_id=ids[parent])
    elif mode == 2:
        store.wait_for_signal(ids[parent], b"go", i)
    elif mode == 3:
        store.wait_until(ids[child], b + 4, i)
    elif mode == 4:
        assert store.signal_workflow(ids[parent], b"go", b"p%d" % i, i) is True
    elif mode == 5:
        assert store.resume_due_workflows(i, 1)["resumed"] == 1
    elif mode == 6:
        tx = store.transaction()
        tx.put(b"k%d" % i, b"v")
        tx.set_workflow_step(ids[parent], b"s1", b"st%d" % i, i)
        tx.wait_until(ids[child], b + 1000, i)
        tx.create_workflow(second, b"s0", b"", i, parent_id=list(ids[parent]))
        ids[second] = tx.commit_with_results()[3]["id"]
    elif mode == 7:
        store.complete_workflow(ids[parent], b"done", i)
    elif mode == 8:
        store.fail_workflow(ids[child], b"err", i)
    else:
        assert store.cancel_workflow(ids[second], b"bye", i) is True

path, durability, start = sys.argv[1], sys.argv[2], int(sys.argv[3])
store = _native.Store.open(path, durability=durability)
ids = {store.get_workflow(key[-16:])["workflow_type"]: key[-16:]
       for key, _ in store.scan_prefix(b"\xffmlx:wf:instance:")}
i = start
while True:
    step(store, ids, i)
    sys.stdout.write("%d\n" % i)
    sys.stdout.flush()
    i += 1
'''.replace("CYCLE", str(WORKFLOW_CYCLE))

# The history kinds that may end the history of an instance of each (status, wait kind).
WORKFLOW_LAST_KINDS = {
    ("running", None): {"created", "step_changed", "signal_received", "timer_fired"},
    ("waiting", "signal"): {"waiting_signal"},
    ("waiting", "timer"): {"waiting_timer"},
    ("completed", None): {"completed"},
    ("failed", None): {"failed"},
    ("cancelled", None): {"cancelled"},
}


def workflow_model_apply(model, puts, i):
    """Steps `model` (name -> instance fields and history kinds) and `puts` through step i of the child."""
    b, mode = i - i % WORKFLOW_CYCLE, i % WORKFLOW_CYCLE
    parent, child, second = b"w%d" % b, b"w%d" % (b + 1), b"w%d" % (b + 6)

    def new(name, parent_name):
        model[name] = {"status": "running", "step": b"s0", "state": b"", "wait": None, "parent": parent_name,
                       "created": i, "updated": i, "kinds": ["created"]}

    def change(name, kind, **fields):
        record = dict(model[name], updated=i, kinds=model[name]["kinds"] + [kind])
        record.update(fields)
        model[name] = record

    if mode == 0:
        new(parent, None)
    elif mode == 1:
        new(child, parent)
    elif mode == 2:
        change(parent, "waiting_signal", status="waiting", wait=("signal", b"go"))
    elif mode == 3:
        change(child, "waiting_timer", status="waiting", wait=("timer", b + 4))
    elif mode == 4:
        change(parent, "signal_received", status="running", wait=None, state=b"p%d" % i)
    elif mode == 5:
        change(child, "timer_fired", status="running", wait=None)
    elif mode == 6:
        puts.add(b"k%d" % i)
        change(parent, "step_changed", step=b"s1", state=b"st%d" % i)
        change(child, "waiting_timer", status="waiting", wait=("timer", b + 1000))
        new(second, parent)
    elif mode == 7:
        change(parent, "completed", status="completed", state=b"done")
    elif mode == 8:
        change(child, "failed", status="failed", wait=None, state=b"err")
    else:
        change(second, "cancelled", status="cancelled")


def workflow_observe(store, where):
    """The workflows of a reopened store in the model's form, and its keys, after checking every history
    and every child listing."""
    instances = [store.get_workflow(key[-16:]) for key, _ in store.scan_prefix(b"\xffmlx:wf:instance:")]
    names = {w["id"]: w["workflow_type"] for w in instances}
    observed = {}
    for w in instances:
        history = store.workflow_history(w["id"])
        assert [h["sequence"] for h in history] == list(range(len(history))), where
        assert history[-1]["at_ms"] == w["updated_at_ms"], where
        wait = w["wait"]
        wait_kind = wait["kind"] if wait else None
        assert history[-1]["kind"] in WORKFLOW_LAST_KINDS[(w["status"], wait_kind)], (where, w, history[-1])
        observed[w["workflow_type"]] = {
            "status": w["status"], "step": w["current_step"], "state": w["state"],
            "wait": None if wait is None else (wait_kind, wait.get("name", wait.get("resume_at_ms"))),
            "parent": names.get(w["parent_id"]), "created": w["created_at_ms"], "updated": w["updated_at_ms"],
            "kinds": [h["kind"] for h in history]}
    for w in instances:
        want = sorted((x["created_at_ms"], x["id"]) for x in instances if x["parent_id"] == w["id"])
        assert [c["id"] for c in store.workflow_children(w["id"])] == [i for _, i in want], where
    return observed, {key for key, _ in store.scan_prefix(b"k")}


@pytest.mark.parametrize("durability", ["strict", "relaxed"])
def test_sigkill_keeps_workflow_transitions_whole(tmp_path, durability):
    global CHILD
    seed = int(os.environ.get("ORVANE_CRASH_SEED", "20240517")) + 11 * len(durability)
    rng = random.Random(seed)
    path = str(tmp_path / "workflows.orvane")
    env = child_env()
    model, puts = {}, set()
    start = 0
    rounds = int(os.environ.get("ORVANE_CRASH_KILLS", "12")) // 2
    round_ = 0
    # Kills come soon after the first report: on a busy machine a round may commit a step or two, so the
    # rounds go on (a bounded number more) until the stream has been through two whole cycles.
    while round_ < rounds or (start <= 2 * WORKFLOW_CYCLE and round_ < rounds + 40):
        round_ += 1
        saved, CHILD = CHILD, WORKFLOW_CHILD
        try:
            reported, _ = run_and_kill(path, durability, start, rng, env)
        finally:
            CHILD = saved
        last = reported[-1] if reported else start - 1
        for i in range(start, last + 1):
            workflow_model_apply(model, puts, i)
        next_model, next_puts = dict(model), set(puts)
        workflow_model_apply(next_model, next_puts, last + 1)

        where = f"seed {seed}, round {round_}"
        _native.Store.verify(path)
        with _native.Store.open(path, durability=durability) as store:
            observed = workflow_observe(store, where)
        if observed == (next_model, next_puts):
            model, puts, last = next_model, next_puts, last + 1
        assert observed == (model, puts), f"{where}: neither step {last} nor the next"
        start = last + 1
    assert start > 2 * WORKFLOW_CYCLE, f"seed {seed}: {round_} rounds reached step {start} only"
