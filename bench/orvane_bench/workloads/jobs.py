"""The job and schedule workloads: the submit, claim and complete phases of the same jobs, keyed enqueues in one
transaction, cron next-run searches and schedule ticks."""

import os
import random

from ..keys import SEED
from ..native import native
from ..peers.jobs import JOB_HANDLER, open_jobs
from ..peers.ticks import TICK_STORES
from .common import timed


SYNCED_JOBS = {"orvane-data", "sqlite3-full"}


def job_ops(store, size):
    """Jobs per run: `size` without syncs, a tenth of it (at least 20) with them."""
    return max(20, size // 10) if store in SYNCED_JOBS else size


def job_phases(store, directory, size, timed_phase):
    """Submits, claims and completes the jobs of a run, one transaction each; gives the seconds of
    `timed_phase`."""
    ops = job_ops(store, size)
    s = open_jobs(store, directory, ops)
    before = s.finished()
    payloads = [b"job %08d" % i for i in range(ops)]
    submit, claim, complete = s.submit_fn(), s.claim_fn(), s.complete_fn()
    leases = []

    def submit_all():
        for i, p in enumerate(payloads):
            submit(p, i)

    def claim_all():
        for _ in range(ops):
            leases.append(claim(ops))

    def complete_all():
        for lease in leases:
            complete(lease, ops + 1)

    seconds = {}
    for phase, fn in (("submit", submit_all), ("claim", claim_all), ("complete", complete_all)):
        seconds[phase] = timed(fn)
        if phase == timed_phase:
            break
    done = s.finished() - before
    s.close()
    if timed_phase == "claim" and (len(leases) != ops or None in leases):
        raise RuntimeError(f"{store}: {ops} claims gave {sum(x is not None for x in leases)} jobs")
    if timed_phase == "complete" and done != ops:
        raise RuntimeError(f"{store}: {done} of {ops} jobs completed")
    return {"ops": ops, "seconds": seconds[timed_phase]}


# ---------------------------------------------------------------- keyed enqueues
#
# One transaction of `size` enqueues, each with an idempotency key that no job
# holds yet, or without one; timed from the transaction's start to the end of
# its commit, when the staged enqueues run. The "-indexed" variant reads the job
# statistics first (untimed), so that its commit keeps the in-memory job index
# current, as the keyed run's lookups make its commit do.

ENQUEUE_VARIANTS = {  # name -> (with keys, job index read first)
    "orvane-keyed": (True, False),
    "orvane-unkeyed": (False, False),
    "orvane-unkeyed-indexed": (False, True),
}


def w_job_enqueue_keyed(store, directory, size):
    keyed, indexed = ENQUEUE_VARIANTS[store]
    s = native().Store.open(os.path.join(directory, "jobs.orvane"), durability="relaxed")
    if indexed:
        s.job_stats()
    payloads = [b"job %08d" % i for i in range(size)]
    keys = [b"key %08d" % i for i in range(size)]

    def run():
        tx = s.transaction()
        enqueue = tx.enqueue_job
        if keyed:
            for i, p in enumerate(payloads):
                enqueue(JOB_HANDLER, p, i, idempotency_key=keys[i])
        else:
            for i, p in enumerate(payloads):
                enqueue(JOB_HANDLER, p, i)
        tx.commit()

    seconds = timed(run)
    total = s.job_stats()["total"]
    s.close()
    if total != size:
        raise RuntimeError(f"{store}: {size} enqueues stored {total} jobs")
    return {"ops": size, "seconds": seconds}


# ---------------------------------------------------------------- schedules
#
# Cron next runs: create_cron_schedule parses the expression and finds the
# first matching minute after a random time from 1970 to 2100, then commits the
# record (no sync); an expression that never matches searches the whole
# horizon of 2,928 days and is refused, writing nothing. Schedule ticks: every
# tick fires the one due schedule among many idle ones (their next runs far
# ahead), so its cost shows whether a tick looks at the idle ones. sqlite3
# keeps the schedules in a table indexed on (enabled, next_run) and fires with
# a select, an insert into a jobs table and an update in one transaction.

CRON_EXPRESSIONS = {
    "orvane-dense": "*/5 * * * *",
    "orvane-weekday": "30 9 13 * 5",
    "orvane-sparse": "0 0 29 2 *",
    "orvane-never": "0 0 30 2 *",
}
CRON_OPS_MAX = 20000
SCHEDULE_IDLE_MAX = 100000
TICK_OPS_MAX = 10000


def w_cron_next_run(store, directory, size):
    expression = CRON_EXPRESSIONS[store]
    ops = min(size, CRON_OPS_MAX)
    starts = [random.Random(SEED + 9).randrange(0, 4_102_444_800_000) for _ in range(ops)]
    s = native().Store.open(os.path.join(directory, "cron.orvane"), durability="relaxed")
    create, error = s.create_cron_schedule, native().OrvaneStoreError
    refused = 0

    def run():
        nonlocal refused
        for after in starts:
            try:
                create(expression, b"h", b"", after)
            except error:
                refused += 1

    seconds = timed(run)
    created = len(s.list_cron_schedules())
    s.close()
    if created + refused != ops or (refused != 0) != (store == "orvane-never"):
        raise RuntimeError(f"{store}: {created} created, {refused} refused of {ops}")
    return {"ops": ops, "seconds": seconds}


def w_schedule_tick(store, directory, size):
    idle = min(size, SCHEDULE_IDLE_MAX)
    ops = max(10, min(size // 10, TICK_OPS_MAX))
    s = TICK_STORES[store](directory, idle)
    tick = s.tick_fn()
    s.warm_up()
    fired = 0

    def run():
        nonlocal fired
        for i in range(1, ops + 1):
            fired += tick(i)

    seconds = timed(run)
    s.close()
    if fired != ops:
        raise RuntimeError(f"{store}: {ops} ticks fired {fired} schedules")
    return {"ops": ops, "seconds": seconds}
