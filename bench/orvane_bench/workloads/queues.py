"""The queue workloads: pushes, claims with acks, and claims on a deep queue. Pushes cycle through priorities 0
to 3; every message is available at once."""

from ..peers.queues import QUEUE_NOW_MS, QUEUE_STORES, OrvaneQueue, queue_payloads
from .common import durable_ops, timed


SYNCED_QUEUES = {"orvane-data", "sqlite3-full"}


def queue_ops(store, size):
    """Timed operations: `size` without syncs, the durable count with them."""
    return durable_ops(size) if store in SYNCED_QUEUES else size


def deep_claims(store, size):
    return durable_ops(size) if store in SYNCED_QUEUES else max(10, size // 10)


def w_queue_push(store, directory, size):
    ops = queue_ops(store, size)
    payloads = queue_payloads(ops)
    q = QUEUE_STORES[store](directory)
    push = q.push_fn()

    def loop():
        for i in range(ops):
            push(payloads[i % len(payloads)], i % 4)

    seconds = timed(loop)
    q.close()
    return {"ops": ops, "seconds": seconds}


def w_queue_claim_ack(store, directory, size):
    """Claims and acks a queue of `ops` messages down to empty: two commits per message."""
    ops = queue_ops(store, size)
    q = QUEUE_STORES[store](directory, prefill=ops)
    claim, ack = q.claim_fn(), q.ack_fn()
    taken = 0

    def loop():
        nonlocal taken
        for _ in range(ops):
            token = claim(QUEUE_NOW_MS)
            if token is None:
                break
            ack(token)
            taken += 1

    seconds = timed(loop)
    q.close()
    if taken != ops:
        raise RuntimeError(f"{store}: {taken} of {ops} messages claimed")
    return {"ops": ops, "seconds": seconds}


def w_queue_deep(store, directory, size):
    """Claims (without acks) from a queue `size` messages deep (orvane-short-queue: just deep enough for
    the claims). One claim before the clock starts reads the queue into memory."""
    ops = deep_claims(store, size)
    if store == "orvane-short-queue":
        q = OrvaneQueue(directory, "relaxed", prefill=ops + 1)
    else:
        q = QUEUE_STORES[store](directory, prefill=size)
    claim = q.claim_fn()
    if claim(QUEUE_NOW_MS) is None:
        raise RuntimeError(f"{store}: the warm-up claim found no message")
    taken = 0

    def loop():
        nonlocal taken
        for _ in range(ops):
            if claim(QUEUE_NOW_MS) is not None:
                taken += 1

    seconds = timed(loop)
    q.close()
    if taken != ops:
        raise RuntimeError(f"{store}: {taken} of {ops} claims found a message")
    return {"ops": ops, "seconds": seconds}
