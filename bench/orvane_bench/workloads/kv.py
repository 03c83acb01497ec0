"""The key/value workloads: auto-commit puts, durable commits, bulk loads, point reads and prefix scans."""

import os
import random

from ..keys import (KEY_BYTES, SCAN_GROUP, SEED, grouped_keys, layout_keys, random_keys, random_values,
                    shared_keys)
from ..peers import STORES
from .common import durable_ops, raw_sync_loop, scan_queries, timed


def w_autocommit(store, directory, size, layout="random"):
    return autocommit_loop(store, directory, size, layout)


DURABLE_MAX = 5000  # synced commits per durable run: each starts from an empty store, so more adds only time


def w_durable(store, directory, size):
    ops = min(durable_ops(size), DURABLE_MAX)
    if store == "raw-fdatasync":
        return {"ops": ops, "seconds": raw_sync_loop(directory, ops, os.fdatasync)}
    if store == "raw-fsync":
        return {"ops": ops, "seconds": raw_sync_loop(directory, ops, os.fsync)}
    return autocommit_loop(store, directory, ops)


def autocommit_loop(store, directory, ops, layout="random"):
    """`ops` puts, each committed on its own."""
    keys, values = layout_keys(ops, layout), random_values(ops)
    s = STORES[store](directory)
    put = s.put_fn()

    def loop():
        for k, v in zip(keys, values):
            put(k, v)

    seconds = timed(loop)
    s.close()
    return {"ops": ops, "seconds": seconds}


def w_bulk(store, directory, size, layout="random"):
    keys, values = layout_keys(size, layout), random_values(size)
    s = STORES[store](directory)
    seconds = timed(s.bulk, keys, values)
    s.close()
    return {"ops": size, "seconds": seconds}


def w_reads(store, directory, size, layout="random"):
    """Point reads of a store of `size` keys: half of them present, half absent (in the shared-prefix layout
    the absent keys carry the stored prefixes too, so their descents meet the same shared prefixes)."""
    if layout == "random":
        keys, prefixes = random_keys(size), None
    else:
        keys, prefixes = shared_keys(size)
    values = random_values(size)
    s = STORES[store](directory)
    s.bulk(keys, values)
    rng = random.Random(SEED + 3)
    present = rng.sample(keys, size // 2)
    known = set(keys)
    absent = []
    while len(absent) < size - len(present):
        k = rng.randbytes(KEY_BYTES) if prefixes is None else rng.choice(prefixes) + rng.randbytes(KEY_BYTES - 8)
        if k not in known:
            absent.append(k)
    queries = present + absent
    rng.shuffle(queries)
    get = s.get_fn()
    found = 0

    def loop():
        nonlocal found
        for k in queries:
            if get(k) is not None:
                found += 1

    seconds = timed(loop)
    s.close()
    if found != len(present):
        raise RuntimeError(f"{store}: {found} of {len(present)} present keys found")
    return {"ops": len(queries), "seconds": seconds}


def w_scans(store, directory, size):
    keys, prefixes = grouped_keys(size)
    values = random_values(len(keys))
    s = STORES[store](directory)
    s.bulk(keys, values)
    rng = random.Random(SEED + 4)
    queries = [rng.choice(prefixes) for _ in range(scan_queries(size))]
    scan = s.scan_fn()
    returned = 0

    def loop():
        nonlocal returned
        for p in queries:
            returned += len(scan(p))

    seconds = timed(loop)
    s.close()
    if returned != len(queries) * SCAN_GROUP:
        raise RuntimeError(f"{store}: scans returned {returned} keys, expected {len(queries) * SCAN_GROUP}")
    return {"ops": len(queries), "seconds": seconds, "keys": returned}
