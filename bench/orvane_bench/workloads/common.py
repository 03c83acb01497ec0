"""What the workload families share: the clock around a timed loop, the raw synced-append limit, and the counts
of synced and scanned operations."""

import os
import random
import time

from ..keys import SEED


def timed(fn, *args):
    t0 = time.perf_counter()
    fn(*args)
    return time.perf_counter() - t0


def raw_sync_loop(directory, ops, sync):
    """The physical limit of durable commits: append the bytes of one put record
    and one commit record (149 + 29) and sync, once per commit."""
    record = random.Random(SEED).randbytes(149 + 29)
    fd = os.open(os.path.join(directory, "bench.raw"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        write = os.write

        def loop():
            for _ in range(ops):
                write(fd, record)
                sync(fd)

        return timed(loop)
    finally:
        os.close(fd)


def durable_ops(size):
    return max(20, size // 100)


def scan_queries(size):
    return max(10, min(20000, size // 10))
