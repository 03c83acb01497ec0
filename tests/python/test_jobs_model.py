"""Model-based test of the job methods.

A Hypothesis state machine drives one store through submissions, claims by handler lists, heartbeats,
completions, failures, releases, sweeps of ended leases, cancellations, manual retries, jobs staged in
Python transactions (committed, failing at the commit, rolled back) and reopening. The model keeps every
job as the dict the store shows and answers each call by walking all jobs in ascending id order, as
the plain definition of each operation reads; every answer, the listing, the counts and every job's
history must equal the model's after each step, and no claim may hand out a lease generation that an
earlier claim of the same job had.
"""
import os
import shutil
import tempfile

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

from orvane_store import _native

I64_MAX = 2**63 - 1
U64_MAX = 2**64 - 1
HANDLERS = [b"a", b"b", b"ab"]
KEYS = st.one_of(st.none(), st.sampled_from([b"k1", b"k2", b""]))
TIMES = st.integers(-30, 60)
LEASES = st.sampled_from([0, 1, 5, 30, 30, 100, 2**63, U64_MAX])
OPTIONS = st.fixed_dictionaries({
    "available_at_ms": TIMES,
    "deadline_ms": st.one_of(st.none(), st.integers(-30, 300)),
    "priority": st.integers(-2, 2),
    "max_attempts": st.integers(1, 3),
    "retry_backoff_ms": st.sampled_from([0, 7, 1000, 1000, 2**62, U64_MAX]),
    "idempotency_key": KEYS,
})
OUTCOMES = st.sampled_from(["complete", "fail", "release"])
HANDLER_LISTS = st.one_of(st.just([]), st.lists(st.sampled_from(HANDLERS + [b"c"]), min_size=1, max_size=3))


class Overflow(Exception):
    """The model's "time value overflowed"."""


def retry_delay(job):
    base = (job["attempts"] or 1) * job["retry_backoff_ms"]
    s = (sum(job["id"]) + job["attempts"]) % 256
    scaled = base * (91 + s % 20)
    if base > U64_MAX or scaled > U64_MAX:
        raise Overflow
    return scaled // 100


def lease_end(now, lease):
    if lease > I64_MAX or now + lease > I64_MAX:
        raise Overflow
    return now + lease


class Model:
    def __init__(self):
        self.jobs = {}  # id -> job dict
        self.history = {}  # id -> [(sequence, at_ms, kind, detail)]

    def copy(self):
        m = Model()
        m.jobs = {i: dict(j) for i, j in self.jobs.items()}
        m.history = {i: list(h) for i, h in self.history.items()}
        return m

    def record(self, job_id, now, kind, detail=b""):
        h = self.history[job_id]
        h.append((len(h), now, kind, detail))

    def open_with_key(self, key):
        for i in sorted(self.jobs):
            j = self.jobs[i]
            if j["state"] in ("ready", "leased") and j["idempotency_key"] == key:
                return i
        return None

    def add(self, job_id, handler, payload, now, options, detail):
        self.jobs[job_id] = {
            "id": job_id, "state": "ready", "handler": handler, "payload": payload,
            "available_at_ms": options["available_at_ms"], "deadline_ms": options["deadline_ms"],
            "priority": options["priority"], "attempts": 0, "max_attempts": options["max_attempts"],
            "retry_backoff_ms": options["retry_backoff_ms"], "lease_until_ms": 0, "lease_generation": 0,
            "idempotency_key": options["idempotency_key"],
        }
        self.history[job_id] = [(0, now, "submitted", detail)]

    def claim(self, now, lease, handlers):
        end = lease_end(now, lease)
        dead, best = [], None
        for i in sorted(self.jobs):
            j = self.jobs[i]
            if handlers and j["handler"] not in handlers:
                continue
            expired = j["state"] == "leased" and j["lease_until_ms"] <= now
            if j["state"] != "ready" and not expired:
                continue
            if j["deadline_ms"] is not None and j["deadline_ms"] <= now:
                dead.append(i)
                continue
            if j["state"] == "ready" and j["available_at_ms"] > now:
                continue
            b = best and self.jobs[best]
            if b is None or j["priority"] > b["priority"] or (
                    j["priority"] == b["priority"] and j["available_at_ms"] < b["available_at_ms"]):
                best = i
        for i in dead:
            self.jobs[i].update(state="dead", lease_until_ms=0)
            self.record(i, now, "dead", b"deadline exceeded")
        if best is None:
            return None
        j = self.jobs[best]
        j["attempts"] += 1
        if j["attempts"] > j["max_attempts"]:
            j.update(state="dead", lease_until_ms=0)
            self.record(best, now, "dead", b"max attempts exceeded")
            return None
        j.update(state="leased", lease_until_ms=end, lease_generation=j["lease_generation"] + 1)
        self.record(best, now, "claimed")
        return dict(j)

    def leased(self, job_id, generation):
        j = self.jobs.get(job_id)
        return j is not None and j["state"] == "leased" and j["lease_generation"] == generation

    def lease_error(self, job_id, generation):
        j = self.jobs.get(job_id)
        if j is None:
            return "job was not found"
        if j["state"] != "leased":
            return "job is not currently leased"
        if j["lease_generation"] != generation:
            return f"job lease generation mismatch: expected {j['lease_generation']}, provided {generation}"
        return None

    def listing(self):
        return sorted(self.jobs.values(), key=lambda j: (j["available_at_ms"], j["id"]))

    def stats(self):
        states = ["ready", "leased", "completed", "dead", "cancelled"]
        out = {"total": len(self.jobs)}
        out.update({s: sum(1 for j in self.jobs.values() if j["state"] == s) for s in states})
        return out


def expect_error(text, fn, *args, **kwargs):
    with pytest.raises(_native.OrvaneStoreError) as info:
        fn(*args, **kwargs)
    assert info.value.args == (text,)


class JobMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.dir = tempfile.mkdtemp(prefix="orvane-jobs-model-")
        self.path = os.path.join(self.dir, "jobs.orvane")
        self.store = _native.Store.open(self.path, durability="relaxed")
        self.model = Model()
        self.now = 0
        self.payloads = 0
        self.generations = {}  # id -> every lease generation the store handed out for it

    def teardown(self):
        self.store.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def payload(self):
        self.payloads += 1
        return b"p%d" % self.payloads

    def tick(self, step):
        self.now += step
        return self.now

    def pick(self, index, leased=False):
        """One of the jobs (a leased one, when asked and there is one), or an id that no job has while there
        are none."""
        ids = sorted(self.model.jobs)
        if leased:
            ids = [i for i in ids if self.model.jobs[i]["state"] == "leased"] or ids
        ids = ids or [bytes(16)]
        return ids[index % len(ids)]

    @initialize(jobs=st.lists(st.tuples(st.sampled_from(HANDLERS), OPTIONS), max_size=6))
    def first_jobs(self, jobs):
        for handler, options in jobs:
            self.submit(handler, options, 0)

    @rule(handler=st.sampled_from(HANDLERS), options=OPTIONS, step=st.integers(0, 5))
    def submit(self, handler, options, step):
        now = self.tick(step)
        payload = self.payload()
        existing = self.model.open_with_key(options["idempotency_key"]) if options["idempotency_key"] is not None \
            else None
        job_id = self.store.submit_job(handler, payload, now, **options)
        if existing is not None:
            assert job_id == existing
        else:
            assert job_id not in self.model.jobs
            self.model.add(job_id, handler, payload, now, options, b"")

    @rule(handlers=HANDLER_LISTS, lease=LEASES, step=st.integers(0, 40))
    def claim(self, handlers, lease, step):
        self.claimed(handlers, lease, step)

    def claimed(self, handlers, lease, step):
        """Claims as the model says; gives the claimed job, or None."""
        now = self.tick(step)
        try:
            want = self.model.claim(now, lease, handlers)
        except Overflow:
            expect_error("time value overflowed", self.store.claim_job, now, lease, handlers=handlers)
            return None
        assert self.store.claim_job(now, lease, handlers=[bytearray(h) for h in handlers]) == want
        if want is not None:
            seen = self.generations.setdefault(want["id"], set())
            assert want["lease_generation"] not in seen, "a lease generation handed out twice"
            seen.add(want["lease_generation"])
        return want

    @rule(index=st.integers(0, 1000), off=st.sampled_from([0, 0, 1]), lease=LEASES, step=st.integers(0, 10))
    def heartbeat(self, index, off, lease, step):
        now = self.tick(step)
        job_id = self.pick(index, leased=True)
        generation = self.model.jobs.get(job_id, {}).get("lease_generation", 0) + off
        if not self.model.leased(job_id, generation):
            assert self.store.heartbeat_job(job_id, generation, now, lease) is False
            return
        try:
            end = lease_end(now, lease)
        except Overflow:
            expect_error("time value overflowed", self.store.heartbeat_job, job_id, generation, now, lease)
            return
        assert self.store.heartbeat_job(job_id, generation, now, lease) is True
        self.model.jobs[job_id]["lease_until_ms"] = end

    @rule(index=st.integers(0, 1000), off=st.sampled_from([0, 0, 1]), step=st.integers(0, 10),
          outcome=OUTCOMES, detail=st.binary(max_size=4))
    def finish_lease(self, index, off, step, outcome, detail):
        now = self.tick(step)
        job_id = self.pick(index, leased=True)
        j = self.model.jobs.get(job_id)
        self.finish(job_id, (j["lease_generation"] if j else 0) + off, now, outcome, detail)

    @rule(handlers=HANDLER_LISTS, lease=LEASES,
          rounds=st.lists(st.tuples(st.integers(0, 40), OUTCOMES, st.binary(max_size=4)), min_size=1, max_size=4))
    def work(self, handlers, lease, rounds):
        """A worker's loop: claims, each followed by an outcome for what it got."""
        for step, outcome, detail in rounds:
            job = self.claimed(handlers, lease, step)
            if job is not None:
                self.finish(job["id"], job["lease_generation"], self.now, outcome, detail)

    def finish(self, job_id, generation, now, outcome, detail):
        j = self.model.jobs.get(job_id)
        if outcome == "release":
            leased = self.model.leased(job_id, generation)
            assert self.store.release_job(job_id, generation, now) is leased
            if leased:
                j.update(state="ready", available_at_ms=now, lease_until_ms=0)
                self.model.record(job_id, now, "retry_scheduled", b"released")
            return
        error = self.model.lease_error(job_id, generation)
        if error is not None:
            call = self.store.complete_job if outcome == "complete" else self.store.fail_job
            expect_error(error, call, job_id, generation, now, *([detail] if outcome == "fail" else []))
            return
        if outcome == "complete":
            assert self.store.complete_job(job_id, generation, now) is None
            j.update(state="completed", lease_until_ms=0)
            self.model.record(job_id, now, "completed")
            return
        if j["attempts"] >= j["max_attempts"]:
            assert self.store.fail_job(job_id, generation, now, detail) == "dead"
            j.update(state="dead", lease_until_ms=0)
            self.model.record(job_id, now, "dead", detail)
            return
        try:
            available = now + retry_delay(j)
            if available > I64_MAX:
                raise Overflow
        except Overflow:
            expect_error("time value overflowed", self.store.fail_job, job_id, generation, now, detail)
            return
        assert self.store.fail_job(job_id, generation, now, detail) == "ready"
        j.update(state="ready", available_at_ms=available, lease_until_ms=0)
        self.model.record(job_id, now, "retry_scheduled", detail)

    @rule(step=st.integers(0, 40))
    def sweep(self, step):
        now = self.tick(step)
        count = 0
        for i in sorted(self.model.jobs):
            j = self.model.jobs[i]
            if j["state"] != "leased" or j["lease_until_ms"] > now:
                continue
            count += 1
            if j["attempts"] >= j["max_attempts"]:
                j.update(state="dead", lease_until_ms=0)
                self.model.record(i, now, "dead", b"lease expired: max attempts exhausted")
            else:
                j.update(state="ready", available_at_ms=now, lease_until_ms=0)
                self.model.record(i, now, "retry_scheduled", b"lease expired")
        assert self.store.release_expired_jobs(now) == count

    @rule(index=st.integers(0, 1000), step=st.integers(0, 10), action=st.sampled_from(["cancel", "retry"]))
    def cancel_or_retry(self, index, step, action):
        now = self.tick(step)
        job_id = self.pick(index)
        j = self.model.jobs.get(job_id)
        if action == "cancel":
            cancels = j is not None and j["state"] in ("ready", "leased")
            assert self.store.cancel_job(job_id, now) is cancels
            if cancels:
                j.update(state="cancelled", lease_until_ms=0)
                self.model.record(job_id, now, "cancelled")
            return
        if j is None or j["state"] != "dead":
            assert self.store.retry_job(job_id, now) is None
            return
        j.update(state="ready", available_at_ms=now, attempts=0, lease_until_ms=0)
        self.model.record(job_id, now, "retry_scheduled", b"manual retry")
        assert self.store.retry_job(job_id, now) == j

    @rule(jobs=st.lists(st.tuples(st.sampled_from(HANDLERS), OPTIONS, st.sampled_from([None, b"k1", b"k1", b"k2"])),
                        min_size=1, max_size=4),
          broken=st.one_of(st.none(), st.integers(0, 3)), with_put=st.booleans(),
          end=st.sampled_from(["commit_with_results", "commit", "with", "rollback"]), step=st.integers(0, 5))
    def staged(self, jobs, broken, with_put, end, step):
        """Jobs staged in one transaction (the one at `broken` with an empty handler, which fails the commit)."""
        now = self.tick(step)
        tx = self.store.transaction()
        staged = []
        if with_put:
            tx.put(b"user", b"%d" % now)
        for n, (handler, options, key) in enumerate(jobs):
            payload = self.payload()
            options = dict(options, idempotency_key=key)
            handler = b"" if n == broken else handler
            assert tx.enqueue_job(handler, payload, now, **options) == len(staged) + with_put
            staged.append((len(staged) + with_put, handler, payload, options))
        fails = any(h == b"" for _, h, _, _ in staged)
        if end == "rollback":
            tx.rollback()
            return
        if fails:
            call = tx.commit_with_results if end == "commit_with_results" else tx.commit
            expect_error("job handler cannot be empty", call)
            return
        if end == "with":
            with tx:
                pass
            results = None
        else:
            results = getattr(tx, end)()
        view = self.model.copy()
        # Without results, a new job is known by its payload (every payload is unique).
        by_payload = {j["payload"]: j["id"] for j in self.store.list_jobs()}
        for index, handler, payload, options in staged:
            key = options["idempotency_key"]
            existing = view.open_with_key(key) if key is not None else None
            got = results[index]["id"] if results is not None else by_payload.get(payload)
            if existing is not None:
                if results is not None:
                    assert got == existing
                assert payload not in by_payload
            else:
                assert got is not None and got not in view.jobs
                view.add(got, handler, payload, now, options, b"transactional")
        if results is not None:
            assert sorted(results) == [i for i, *_ in staged]
        self.model = view

    @rule()
    def reopen(self):
        self.store.close()
        self.store = _native.Store.open(self.path, durability="relaxed")

    @invariant()
    def store_equals_model(self):
        assert self.store.list_jobs() == self.model.listing()
        assert self.store.job_stats() == self.model.stats()
        for job_id, history in self.model.history.items():
            assert self.store.job_history(job_id) == history


TestJobModel = JobMachine.TestCase
TestJobModel.settings = settings(
    max_examples=int(os.environ.get("ORVANE_MODEL_EXAMPLES", "40")),
    stateful_step_count=40,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
