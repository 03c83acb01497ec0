"""Opening a store and the memory it takes: recovery of a loaded store and of one whose last put is torn,
against reading the file and checking its CRCs; peak resident bytes per key while loading and while reopening.
Recovery and the reopen-memory row read one store file made once by --prepare."""

import os
import random
import struct
import time
import zlib

from ..keys import (BATCH, KEY_BYTES, SEED, VALUE_BYTES, layout_keys, random_keys, random_values,
                    shared_keys)
from ..log_records import log_record, log_records
from ..native import native
from ..peers import STORES
from ..peers.orvane import Orvane


def recovery_file(directory):
    return os.path.join(directory, "bench.orvane")


def prepare_store_file(directory, size, layout="random"):
    """Writes `size` keys of `layout` into an Orvane store in transactions of BATCH puts."""
    keys, values = layout_keys(size, layout), random_values(size)
    s = Orvane(directory, "relaxed")
    for i in range(0, size, BATCH):
        s.bulk(keys[i : i + BATCH], values[i : i + BATCH])
    s.store.flush()
    s.close()


def torn_records(size):
    """Log records inside the torn value of the torn-tail file: 32,000 at 100,000 keys, in proportion."""
    return max(BATCH, size * 32 // 100)


def torn_file(directory):
    return os.path.join(directory, "bench-torn.orvane")


def prepare_torn_file(directory, size):
    """Writes a small store whose last put, cut short, has a value holding torn_records(size) log
    records (a store file kept as a value) and then some bytes of its own; the cut falls in those.
    The records are whole and valid, with sequences above the store's own."""
    count = torn_records(size)
    keys, values = random_keys(count), random_values(count)
    image = b"".join(
        log_record(1, 1_000_000 + i // BATCH, 1_000_000 + i, struct.pack("<I", KEY_BYTES) + k + v)
        for i, (k, v) in enumerate(zip(keys, values))
    ) + values[0]
    path = torn_file(directory)
    store = native().Store.open(path, durability="relaxed")
    txn = store.transaction()
    for k, v in zip(keys[:BATCH], values[:BATCH]):
        txn.put(k, v)
    txn.commit()
    end = os.path.getsize(path)
    store.put(b"backup", image)
    store.flush()
    store.close()
    with open(path, "r+b") as f:
        data = f.read()
        # The put record of the backup: the first record after `end` whose key is b"backup".
        pos = end
        while data[pos + 29 : pos + 35] != b"backup":
            pos += 29 + struct.unpack_from("<I", data, pos + 21)[0]
        f.truncate(pos + 29 + struct.unpack_from("<I", data, pos + 21)[0] - 10)


def read_crc_seconds(path):
    """Seconds to read the file at `path` into a buffer of its size and compute one CRC-32 over it. The buffer
    is filled once before the clock starts, so the timed read reuses pages already touched, as does the page
    cache."""
    buf = bytearray(os.path.getsize(path))
    view = memoryview(buf)

    def read_all(f):
        f.seek(0)
        got = 0
        while got < len(buf):
            n = f.readinto(view[got:])
            if not n:
                break
            got += n
        return got

    with open(path, "rb", buffering=0) as f:
        read_all(f)
        t0 = time.perf_counter()
        got = read_all(f)
        zlib.crc32(view[:got])
        seconds = time.perf_counter() - t0
    view.release()
    return seconds


def w_recovery(store, directory, size, layout="random"):
    path = recovery_file(directory)
    if store == "orvane-open":
        _native = native()
        t0 = time.perf_counter()
        s = _native.Store.open(path, durability="relaxed")
        seconds = time.perf_counter() - t0
        s.close()
        report = _native.Store.verify(path)
        if report.keys < size:
            raise RuntimeError(f"recovered {report.keys} keys, expected at least {size}")
        return {"ops": report.records, "seconds": seconds, "keys": report.keys}
    if store == "orvane-open-torn":
        _native = native()
        t0 = time.perf_counter()
        s = _native.Store.open(torn_file(directory), durability="relaxed", repair_torn_tail=False)
        seconds = time.perf_counter() - t0
        s.close()
        report = _native.Store.verify(torn_file(directory))
        count = torn_records(size)
        if not report.has_torn_tail or report.file_bytes - report.valid_bytes < count * 149:
            raise RuntimeError(f"the torn-tail file is not torn as prepared: {report!r}")
        return {"ops": count, "seconds": seconds}
    if store == "raw-read-crc":
        records = native().Store.verify(path).records
        return {"ops": records, "seconds": read_crc_seconds(path)}
    if store == "raw-crc-records":
        t0 = time.perf_counter()
        with open(path, "rb") as f:
            data = f.read()
        records = log_records(data)
        return {"ops": records, "seconds": time.perf_counter() - t0}
    if store == "raw-crc-file":
        with open(path, "rb") as f:
            records = log_records(f.read())
        t0 = time.perf_counter()
        with open(path, "rb") as f:
            zlib.crc32(f.read())
        return {"ops": records, "seconds": time.perf_counter() - t0}
    raise SystemExit(f"unknown store {store} for recovery")


def proc_status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} missing from /proc/self/status")


def reset_peak():
    """Resets VmHWM to the current RSS where the kernel allows it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def w_memory(store, directory, size, layout="random"):
    """Peak resident bytes per key beyond its key and value bytes. The values (and
    the random keys) are made batch by batch inside the load, so the process holds
    no copy of the data set beside the store; the shared-prefix keys, shuffled over
    the whole set, are made before the base reading as one 16-byte-per-key blob
    that the batches slice."""
    if store == "orvane-reopen":
        _native = native()
        reset_peak()
        base = proc_status_kib("VmRSS")
        s = _native.Store.open(recovery_file(directory), durability="relaxed")
        peak = proc_status_kib("VmHWM")
        s.close()
    else:
        s = STORES[store](directory)
        rng = random.Random(SEED + 5)
        shared = b"".join(shared_keys(size)[0]) if layout == "shared" else None
        reset_peak()
        base = proc_status_kib("VmRSS")
        for i in range(0, size, BATCH):
            n = min(BATCH, size - i)
            kb = rng.randbytes(n * KEY_BYTES) if shared is None else shared[i * KEY_BYTES : (i + n) * KEY_BYTES]
            vb = rng.randbytes(n * VALUE_BYTES)
            s.bulk(
                [kb[j : j + KEY_BYTES] for j in range(0, n * KEY_BYTES, KEY_BYTES)],
                [vb[j : j + VALUE_BYTES] for j in range(0, n * VALUE_BYTES, VALUE_BYTES)],
            )
            del kb, vb
        peak = proc_status_kib("VmHWM")
        s.close()
    per_key = (peak - base) * 1024 / size - KEY_BYTES - VALUE_BYTES
    return {"bytes_per_key": per_key, "peak_kib": peak, "base_kib": base}
