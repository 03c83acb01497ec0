"""The first claim after opening a store of queue messages or ready jobs.

A store holding N queue messages (pushed as the queue workloads push them), or N ready jobs, made and synced
once per variant next to the run directories and copied into each run; the run opens its copy and times the
first claim, which reads the items into their in-memory index. N is a hundredth, a tenth or all of the size
("-small", "-medium", "-large"). No syncs."""

import os
import time

from ..keys import BATCH
from ..native import native
from ..peers.jobs import JOB_HANDLER, JOB_LEASE_MS
from ..peers.queues import QUEUE, QUEUE_LEASE_MS, QUEUE_NOW_MS, queue_payloads, sync_file


FIRST_CLAIM_TIERS = {"small": 100, "medium": 10, "large": 1}  # tier -> divisor of the size


def first_claim_items(store, size):
    return max(1, size // FIRST_CLAIM_TIERS[store.rsplit("-", 1)[1]])


def make_first_claim_store(path, kind, items):
    """Writes a store of `items` queue messages or ready jobs at `path`, without syncs, then syncs it."""
    s = native().Store.open(path, durability="relaxed")
    if kind == "queue":
        payloads = queue_payloads(items)
        push = s.push_queue
        for i in range(items):
            push(QUEUE, payloads[i % len(payloads)], priority=i % 4)
    else:
        for i in range(0, items, BATCH):
            txn = s.transaction()
            for j in range(i, min(items, i + BATCH)):
                txn.enqueue_job(JOB_HANDLER, b"job %08d" % j, 0)
            txn.commit()
    s.close()
    sync_file(path)


def w_first_claim(store, directory, size):
    import shutil

    items = first_claim_items(store, size)
    kind = "queue" if store.startswith("orvane-queue-") else "jobs"
    cached = os.path.join(os.path.dirname(os.path.abspath(directory)), f"first-claim-{store}.orvane")
    if not os.path.exists(cached):
        make_first_claim_store(cached + ".tmp", kind, items)
        os.rename(cached + ".tmp", cached)
    path = os.path.join(directory, "bench.orvane")
    shutil.copyfile(cached, path)
    s = native().Store.open(path, durability="relaxed")
    if kind == "queue":
        claim = s.claim_queue
        t0 = time.perf_counter()
        got = claim(QUEUE, QUEUE_NOW_MS, QUEUE_LEASE_MS)
    else:
        claim, handlers = s.claim_job, [JOB_HANDLER]
        t0 = time.perf_counter()
        got = claim(1, JOB_LEASE_MS, handlers=handlers)
    seconds = time.perf_counter() - t0
    s.close()
    if got is None:
        raise RuntimeError(f"{store}: the first claim found none of {items} items")
    return {"ops": 1, "seconds": seconds, "items": items}
