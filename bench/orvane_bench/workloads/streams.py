"""The stream workloads: appends, paged reads deep in a stream, and one consumer's claim-then-acknowledge
cycles, over a stream of payloads at offsets 0, 1, 2, ..."""

import random

from ..keys import SEED, random_values
from ..peers.streams import PAGE, stream_store
from .common import durable_ops, scan_queries, timed


def stream_ops(store, size):
    """Appends or claim cycles per run: `size` without syncs, the durable count with them."""
    return durable_ops(size) if store in ("orvane-data", "sqlite3-full") else size


def stream_payloads(n, seed=SEED + 6):
    return random_values(n, seed)


def w_stream_append(store, directory, size):
    ops = stream_ops(store, size)
    payloads = stream_payloads(ops)
    s = stream_store(store, directory)
    append = s.append_fn()
    last = None

    def loop():
        nonlocal last
        for p in payloads:
            last = append(p)

    seconds = timed(loop)
    s.close()
    if last != ops - 1:
        raise RuntimeError(f"{store}: last append took offset {last}, expected {ops - 1}")
    return {"ops": ops, "seconds": seconds}


def stream_read_depth(store, size):
    return max(PAGE * 10, size // 100) if store == "orvane-shallow" else size


def w_stream_read(store, directory, size):
    """Pages of PAGE entries at random offsets in the last tenth of a stream of
    `size` entries (orvane-shallow: a hundredth of that), so the pages read lie
    deep in the stream."""
    depth = stream_read_depth(store, size)
    s = stream_store(store, directory)
    s.load(stream_payloads(depth))
    rng = random.Random(SEED + 7)
    late = depth - depth // 10
    offsets = [rng.randrange(late, depth - PAGE + 1) for _ in range(scan_queries(size))]
    read = s.read_fn()
    read(late)  # warm: sqlite3's pages are cached after its load, orvane_store builds its read index
    returned = 0

    def loop():
        nonlocal returned
        for o in offsets:
            returned += len(read(o))

    seconds = timed(loop)
    s.close()
    if returned != len(offsets) * PAGE:
        raise RuntimeError(f"{store}: pages returned {returned} entries, expected {len(offsets) * PAGE}")
    return {"ops": len(offsets), "seconds": seconds, "depth": depth}


def w_group_claim(store, directory, size):
    """Claim-then-acknowledge cycles of one consumer over a loaded stream."""
    ops = stream_ops(store, size)
    s = stream_store(store, directory)
    s.load(stream_payloads(ops))
    claim_ack = s.claim_ack_fn()
    last = None

    def loop():
        nonlocal last
        for now in range(ops):
            last = claim_ack(now)

    seconds = timed(loop)
    s.close()
    if last != ops - 1:
        raise RuntimeError(f"{store}: last delivery was offset {last}, expected {ops - 1}")
    return {"ops": ops, "seconds": seconds}
