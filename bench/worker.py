#!/usr/bin/env python3
"""One benchmark measurement, run in a fresh process by bench/run.py.

Usage: worker.py WORKLOAD STORE DIR SIZE [--prepare]

Prints one JSON object on its last line of output: {"ops": ..., "seconds": ...}
for the throughput workloads, {"bytes_per_key": ..., ...} for the memory one.
Every store gets the same keys and the same 100-byte random values, made from a
fixed seed before the clock starts. Keys come in two layouts: 16 random bytes,
or (the "-shared" workloads, and the prefix scans) an 8-byte prefix shared by
100 keys and 8 random bytes, inserted in shuffled order.
"""

import bisect
import functools
import json
import os
import random
import struct
import sys
import time
import zlib

KEY_BYTES = 16
VALUE_BYTES = 100
SCAN_GROUP = 100  # keys under each scanned prefix
BATCH = 1000  # puts per transaction where a store is loaded in batches
SEED = 20240611

# ---------------------------------------------------------------- data


def random_keys(n, seed=SEED):
    blob = random.Random(seed).randbytes(n * KEY_BYTES)
    keys = [blob[i : i + KEY_BYTES] for i in range(0, n * KEY_BYTES, KEY_BYTES)]
    if len(set(keys)) != n:  # never expected with 128 random bits
        raise RuntimeError("duplicate random keys")
    return keys


def random_values(n, seed=SEED + 1):
    blob = random.Random(seed).randbytes(n * VALUE_BYTES)
    return [blob[i : i + VALUE_BYTES] for i in range(0, n * VALUE_BYTES, VALUE_BYTES)]


def grouped_keys(n, seed=SEED + 2):
    """Keys made of an 8-byte group prefix and 8 random bytes, SCAN_GROUP per group."""
    rng = random.Random(seed)
    groups = max(1, n // SCAN_GROUP)
    prefixes = set()
    while len(prefixes) < groups:
        prefixes.add(rng.randbytes(8))
    prefixes = sorted(prefixes)
    keys = []
    for p in prefixes:
        suffixes = set()
        while len(suffixes) < SCAN_GROUP:
            suffixes.add(rng.randbytes(8))
        keys.extend(p + s for s in suffixes)
    rng.shuffle(keys)
    return keys, prefixes


def shared_keys(n):
    """`n` keys of the shared-prefix layout: the grouped keys of whole groups, cut to `n` after the shuffle.
    Gives the keys and the prefixes."""
    keys, prefixes = grouped_keys(-(-n // SCAN_GROUP) * SCAN_GROUP)
    return keys[:n], prefixes


def layout_keys(n, layout):
    """The keys of a workload in `layout`: "random" or "shared"."""
    return random_keys(n) if layout == "random" else shared_keys(n)[0]


def prefix_upper_bound(prefix):
    """The smallest key above every key that begins with `prefix`, or None."""
    b = bytearray(prefix)
    while b and b[-1] == 0xFF:
        b.pop()
    if not b:
        return None
    b[-1] += 1
    return bytes(b)


# ---------------------------------------------------------------- stores
#
# Each adapter is what a Python developer would write against that store: the
# write, read and scan functions are the ones the workloads call in their loops.


def native():
    """The extension module, from the build tree that ORVANE_BUILD_DIR names."""
    build = os.environ.get("ORVANE_BUILD_DIR")
    if build and build not in sys.path:
        sys.path.insert(0, build)
    from orvane_store import _native

    return _native


class Orvane:
    def __init__(self, path, durability):
        _native = native()
        self.path = os.path.join(path, "bench.orvane")
        self.store = _native.Store.open(self.path, durability=durability)

    def put_fn(self):
        return self.store.put

    def bulk(self, keys, values):
        txn = self.store.transaction()
        put = txn.put
        for k, v in zip(keys, values):
            put(k, v)
        txn.commit()

    def get_fn(self):
        return self.store.get

    def scan_fn(self):
        return self.store.scan_prefix

    def close(self):
        self.store.close()


class Sqlite:
    def __init__(self, path, synchronous):
        import sqlite3

        self.db = sqlite3.connect(os.path.join(path, "bench.sqlite"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute(f"PRAGMA synchronous={synchronous}")
        self.db.execute("CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID")

    def put_fn(self):
        execute = self.db.execute
        sql = "INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)"

        def put(k, v):
            execute(sql, (k, v))

        return put

    def bulk(self, keys, values):
        self.db.execute("BEGIN")
        self.db.executemany("INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)", zip(keys, values))
        self.db.execute("COMMIT")

    def get_fn(self):
        execute = self.db.execute
        sql = "SELECT v FROM kv WHERE k = ?"

        def get(k):
            row = execute(sql, (k,)).fetchone()
            return None if row is None else row[0]

        return get

    def scan_fn(self):
        execute = self.db.execute
        bounded = "SELECT k, v FROM kv WHERE k >= ? AND k < ? ORDER BY k"
        open_ended = "SELECT k, v FROM kv WHERE k >= ? ORDER BY k"

        def scan(prefix):
            hi = prefix_upper_bound(prefix)
            if hi is None:
                return execute(open_ended, (prefix,)).fetchall()
            return execute(bounded, (prefix, hi)).fetchall()

        return scan

    def close(self):
        self.db.close()


class Lmdb:
    def __init__(self, path, sync):
        import lmdb

        self.env = lmdb.open(os.path.join(path, "bench.lmdb"), map_size=1 << 36, sync=sync, metasync=sync)
        self.read_txn = None

    def put_fn(self):
        begin = self.env.begin

        def put(k, v):
            with begin(write=True) as txn:
                txn.put(k, v)

        return put

    def bulk(self, keys, values):
        with self.env.begin(write=True) as txn:
            txn.cursor().putmulti(zip(keys, values))

    def _reader(self):
        if self.read_txn is None:
            self.read_txn = self.env.begin()
        return self.read_txn

    def get_fn(self):
        return self._reader().get

    def scan_fn(self):
        cursor = self._reader().cursor()

        def scan(prefix):
            out = []
            if cursor.set_range(prefix):
                for k, v in cursor.iternext():
                    if not k.startswith(prefix):
                        break
                    out.append((k, v))
            return out

        return scan

    def close(self):
        if self.read_txn is not None:
            self.read_txn.abort()
        self.env.close()


class LevelDb:
    def __init__(self, path, sync):
        import plyvel

        self.db = plyvel.DB(os.path.join(path, "bench.leveldb"), create_if_missing=True)
        self.sync = sync

    def put_fn(self):
        return functools.partial(self.db.put, sync=self.sync)

    def bulk(self, keys, values):
        with self.db.write_batch(sync=self.sync) as batch:
            put = batch.put
            for k, v in zip(keys, values):
                put(k, v)

    def get_fn(self):
        return self.db.get

    def scan_fn(self):
        iterator = self.db.iterator

        def scan(prefix):
            return list(iterator(prefix=prefix))

        return scan

    def close(self):
        self.db.close()


class Dict:
    """A plain dict: the in-memory limit. Prefix scans use a sorted key list
    built once after loading, with bisect, as a Python program would."""

    def __init__(self, path):
        self.d = {}
        self.sorted_keys = None

    def put_fn(self):
        return self.d.__setitem__

    def bulk(self, keys, values):
        self.d.update(zip(keys, values))

    def get_fn(self):
        return self.d.get

    def scan_fn(self):
        d = self.d
        sk = self.sorted_keys = sorted(d)
        lo_of = bisect.bisect_left

        def scan(prefix):
            hi = prefix_upper_bound(prefix)
            i = lo_of(sk, prefix)
            j = len(sk) if hi is None else lo_of(sk, hi, i)
            return [(k, d[k]) for k in sk[i:j]]

        return scan

    def close(self):
        pass


# Store variants by name: name -> factory(dir).
STORES = {
    "orvane-relaxed": lambda p: Orvane(p, "relaxed"),
    "orvane-data": lambda p: Orvane(p, "data"),
    "orvane-strict": lambda p: Orvane(p, "strict"),
    "sqlite3-off": lambda p: Sqlite(p, "OFF"),
    "sqlite3-normal": lambda p: Sqlite(p, "NORMAL"),
    "sqlite3-full": lambda p: Sqlite(p, "FULL"),
    "lmdb-nosync": lambda p: Lmdb(p, False),
    "lmdb-sync": lambda p: Lmdb(p, True),
    "leveldb-nosync": lambda p: LevelDb(p, False),
    "leveldb-sync": lambda p: LevelDb(p, True),
    "dict": lambda p: Dict(p),
}


# ---------------------------------------------------------------- workloads


def timed(fn, *args):
    t0 = time.perf_counter()
    fn(*args)
    return time.perf_counter() - t0


def w_autocommit(store, directory, size, layout="random"):
    return autocommit_loop(store, directory, size, layout)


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


def durable_ops(size):
    return max(20, size // 100)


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


def scan_queries(size):
    return max(10, min(20000, size // 10))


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


# Recovery and the reopen-memory row read one store file made once by --prepare.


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


def log_record(kind, tx_id, sequence, payload):
    head = b"MLX1" + struct.pack("<BQQI", kind, tx_id, sequence, len(payload)) + payload
    return head + struct.pack("<I", zlib.crc32(head))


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


def log_records(data):
    """Walks the log records of a store file image, checking each CRC-32 as the
    raw reference does; gives the number of records."""
    unpack = struct.Struct("<I").unpack_from
    crc32 = zlib.crc32
    view = memoryview(data)
    pos, end, count = 64, len(data), 0
    while pos + 25 <= end:
        n = unpack(data, pos + 21)[0]
        stop = pos + 25 + n
        if stop + 4 > end:
            break
        if crc32(view[pos:stop]) != unpack(data, stop)[0]:
            raise RuntimeError(f"bad record CRC at offset {pos}")
        pos = stop + 4
        count += 1
    return count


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


# ---------------------------------------------------------------- queues
#
# The store's queues against the queue a Python developer would build on sqlite3: one row per message, an
# index on (queue, state, priority desc, id), a claim as a select and an update in one transaction, an ack
# as a delete. Pushes cycle through priorities 0 to 3; every message is available at once.

QUEUE = b"bench"
QUEUE_NOW_MS = 1_000
QUEUE_LEASE_MS = 3_600_000
SYNCED_QUEUES = {"orvane-data", "sqlite3-full"}


def sync_file(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def queue_payloads(n):
    """Payloads to cycle through: at most 1,000 distinct ones, so prefills of any depth cost little memory."""
    return random_values(max(1, min(n, 1000)))


class OrvaneQueue:
    def __init__(self, path, durability, prefill=0):
        _native = native()
        self.path = os.path.join(path, "bench.orvane")
        if prefill:
            payloads = queue_payloads(prefill)
            s = _native.Store.open(self.path, durability="relaxed")
            push = s.push_queue
            for i in range(prefill):
                push(QUEUE, payloads[i % len(payloads)], priority=i % 4)
            s.close()
            # Synced before the clock starts, as the sqlite3 queue's prefill is.
            sync_file(self.path)
        self.store = _native.Store.open(self.path, durability=durability)

    def push_fn(self):
        push = self.store.push_queue
        return lambda payload, priority: push(QUEUE, payload, priority=priority)

    def claim_fn(self):
        claim = self.store.claim_queue

        def take(now):
            m = claim(QUEUE, now, QUEUE_LEASE_MS)
            return None if m is None else (m["id"], m["lease_generation"])

        return take

    def ack_fn(self):
        ack = self.store.ack_queue
        return lambda token: ack(QUEUE, token[0], token[1])

    def close(self):
        self.store.close()


class SqliteQueue:
    def __init__(self, path, synchronous, prefill=0):
        import sqlite3

        self.db = sqlite3.connect(os.path.join(path, "bench-queue.sqlite"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute(f"PRAGMA synchronous={synchronous}")
        self.db.execute(
            "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY, queue BLOB NOT NULL, "
            "state INTEGER NOT NULL, priority INTEGER NOT NULL, available_at INTEGER NOT NULL, "
            "lease_until INTEGER NOT NULL, attempts INTEGER NOT NULL, payload BLOB NOT NULL)"
        )
        self.db.execute("CREATE INDEX IF NOT EXISTS messages_claim ON messages (queue, state, priority DESC, id)")
        if prefill:
            payloads = queue_payloads(prefill)
            self.db.execute("BEGIN")
            self.db.executemany(
                "INSERT INTO messages (queue, state, priority, available_at, lease_until, attempts, payload) "
                "VALUES (?, 0, ?, 0, 0, 0, ?)",
                ((QUEUE, i % 4, payloads[i % len(payloads)]) for i in range(prefill)),
            )
            self.db.execute("COMMIT")

    def push_fn(self):
        execute = self.db.execute
        sql = (
            "INSERT INTO messages (queue, state, priority, available_at, lease_until, attempts, payload) "
            "VALUES (?, 0, ?, 0, 0, 0, ?)"
        )
        return lambda payload, priority: execute(sql, (QUEUE, priority, payload)).lastrowid

    def claim_fn(self):
        execute = self.db.execute
        select = (
            "SELECT id, attempts FROM messages WHERE queue = ? AND state = 0 AND available_at <= ? "
            "ORDER BY priority DESC, id LIMIT 1"
        )
        update = "UPDATE messages SET state = 1, attempts = ?, lease_until = ? WHERE id = ?"

        def take(now):
            execute("BEGIN IMMEDIATE")
            row = execute(select, (QUEUE, now)).fetchone()
            if row is not None:
                execute(update, (row[1] + 1, now + QUEUE_LEASE_MS, row[0]))
            execute("COMMIT")
            return None if row is None else (row[0], row[1] + 1)

        return take

    def ack_fn(self):
        execute = self.db.execute
        sql = "DELETE FROM messages WHERE id = ? AND state = 1 AND attempts = ?"
        return lambda token: execute(sql, token)

    def close(self):
        self.db.close()


QUEUE_STORES = {
    "orvane-relaxed": lambda p, prefill=0: OrvaneQueue(p, "relaxed", prefill),
    "orvane-data": lambda p, prefill=0: OrvaneQueue(p, "data", prefill),
    "sqlite3-off": lambda p, prefill=0: SqliteQueue(p, "OFF", prefill),
    "sqlite3-full": lambda p, prefill=0: SqliteQueue(p, "FULL", prefill),
}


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


WORKLOADS = {
    "autocommit": w_autocommit,
    "durable": w_durable,
    "bulk": w_bulk,
    "reads": w_reads,
    "scans": w_scans,
    "recovery": w_recovery,
    "memory": w_memory,
    # The same workloads over keys of the shared-prefix layout.
    **{
        name + "-shared": functools.partial(fn, layout="shared")
        for name, fn in (("autocommit", w_autocommit), ("bulk", w_bulk), ("reads", w_reads),
                         ("recovery", w_recovery), ("memory", w_memory))
    },
    "queue-push": w_queue_push,
    "queue-claim-ack": w_queue_claim_ack,
    "queue-deep": w_queue_deep,
}


# ---------------------------------------------------------------- streams and consumer groups
#
# A stream of payloads at offsets 0, 1, 2, ... and a consumer group working
# through it. The sqlite3 equivalent keeps one row per entry, keyed by (stream,
# offset), and one row per group; each append, claim and acknowledgement is one
# transaction, as each is one commit in orvane_store.

STREAM = b"events"
PAGE = 100  # entries per paged read
STREAM_DURABILITY = {"orvane-relaxed": "relaxed", "orvane-data": "data", "orvane-deep": "relaxed",
                     "orvane-shallow": "relaxed"}
SQLITE_SYNC = {"sqlite3-off": "OFF", "sqlite3-full": "FULL"}


class OrvaneStream:
    def __init__(self, path, durability):
        self.path = os.path.join(path, "bench.orvane")
        self.durability = durability
        self.store = native().Store.open(self.path, durability=durability)

    def append_fn(self):
        append = self.store.append_stream
        return lambda payload: append(STREAM, payload)

    def load(self, payloads):
        """Appends without syncs, then reopens in the measured durability mode."""
        self.store.close()
        loader = native().Store.open(self.path, durability="relaxed")
        append = loader.append_stream
        for p in payloads:
            append(STREAM, p)
        loader.flush()
        loader.close()
        self.store = native().Store.open(self.path, durability=self.durability)

    def read_fn(self):
        read = self.store.read_stream
        return lambda offset: read(STREAM, offset, PAGE)

    def claim_ack_fn(self):
        claim, ack = self.store.consumer_group_claim, self.store.consumer_group_ack

        def claim_ack(now):
            d = claim(STREAM, b"workers", b"w1", now, 30000)
            ack(STREAM, b"workers", b"w1", d["offset"], d["lease_generation"])
            return d["offset"]

        return claim_ack

    def close(self):
        self.store.close()


class SqliteStream:
    def __init__(self, path, synchronous):
        import sqlite3

        self.db = sqlite3.connect(os.path.join(path, "bench.sqlite"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute(f"PRAGMA synchronous={synchronous}")
        self.db.execute("CREATE TABLE IF NOT EXISTS entries (stream BLOB, offset INTEGER, payload BLOB NOT NULL, "
                        "PRIMARY KEY (stream, offset)) WITHOUT ROWID")
        self.db.execute("CREATE TABLE IF NOT EXISTS groups (stream BLOB, grp BLOB, next_offset INTEGER NOT NULL, "
                        "leased_offset INTEGER, lease_until_ms INTEGER NOT NULL, generation INTEGER NOT NULL, "
                        "owner BLOB NOT NULL, PRIMARY KEY (stream, grp)) WITHOUT ROWID")

    def append_fn(self):
        execute = self.db.execute
        sql = ("INSERT INTO entries (stream, offset, payload) SELECT ?1, COALESCE(MAX(offset) + 1, 0), ?2 "
               "FROM entries WHERE stream = ?1 RETURNING offset")
        return lambda payload: execute(sql, (STREAM, payload)).fetchone()[0]

    def load(self, payloads):
        self.db.execute("BEGIN")
        self.db.executemany("INSERT INTO entries (stream, offset, payload) VALUES (?, ?, ?)",
                            ((STREAM, i, p) for i, p in enumerate(payloads)))
        self.db.execute("COMMIT")

    def read_fn(self):
        execute = self.db.execute
        sql = "SELECT offset, payload FROM entries WHERE stream = ? AND offset >= ? ORDER BY offset LIMIT ?"
        return lambda offset: execute(sql, (STREAM, offset, PAGE)).fetchall()

    def claim_ack_fn(self):
        execute = self.db.execute
        group = b"workers"

        def claim(consumer, now, lease_ms):
            execute("BEGIN IMMEDIATE")
            try:
                row = execute("SELECT next_offset, leased_offset, lease_until_ms, generation FROM groups "
                              "WHERE stream = ? AND grp = ?", (STREAM, group)).fetchone()
                next_offset, leased, until, generation = row if row else (0, None, 0, 0)
                if leased is not None and until > now:
                    return None
                entry = execute("SELECT offset, payload FROM entries WHERE stream = ? AND offset >= ? "
                                "ORDER BY offset LIMIT 1", (STREAM, next_offset)).fetchone()
                if entry is None:
                    return None
                execute("INSERT OR REPLACE INTO groups VALUES (?, ?, ?, ?, ?, ?, ?)",
                        (STREAM, group, next_offset, entry[0], now + lease_ms, generation + 1, consumer))
                return {"offset": entry[0], "payload": entry[1], "lease_generation": generation + 1,
                        "lease_until_ms": now + lease_ms}
            finally:
                execute("COMMIT")

        def ack(consumer, offset, generation):
            execute("BEGIN IMMEDIATE")
            try:
                row = execute("SELECT leased_offset, generation, owner FROM groups WHERE stream = ? AND grp = ?",
                              (STREAM, group)).fetchone()
                if row is None or row[0] is None or row[2] != consumer or row[1] != generation or row[0] != offset:
                    raise RuntimeError("lease lost")
                execute("UPDATE groups SET next_offset = ?, leased_offset = NULL, lease_until_ms = 0, owner = ? "
                        "WHERE stream = ? AND grp = ?", (offset + 1, b"", STREAM, group))
            finally:
                execute("COMMIT")

        def claim_ack(now):
            d = claim(b"w1", now, 30000)
            ack(b"w1", d["offset"], d["lease_generation"])
            return d["offset"]

        return claim_ack

    def close(self):
        self.db.close()


def stream_store(store, directory):
    if store in SQLITE_SYNC:
        return SqliteStream(directory, SQLITE_SYNC[store])
    return OrvaneStream(directory, STREAM_DURABILITY[store])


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


WORKLOADS.update({
    "stream-append": w_stream_append,
    "stream-read": w_stream_read,
    "group-claim": w_group_claim,
})

# ---------------------------------------------------------------- jobs
#
# A job queue as an application keeps it: submit a job, claim the best ready
# one under a lease, complete it. Orvane uses its job methods (each change is
# one transaction with a history entry and change records); sqlite3 keeps one
# row per job in a table indexed on (handler, state, priority DESC,
# available_at), the order its claim asks for, and claims with one UPDATE ...
# RETURNING that walks that index to its first ready row. The "-finished" variants start from
# a store that already holds FINISHED_PER_OP completed jobs per measured job,
# made once per workload (untimed) and copied into each run.

JOB_HANDLER = b"email"
JOB_LEASE_MS = 30000
FINISHED_PER_OP = 10


class OrvaneJobs:
    def __init__(self, path, durability):
        self.store = native().Store.open(path, durability=durability)

    def submit_fn(self):
        submit = self.store.submit_job
        return lambda payload, now: submit(JOB_HANDLER, payload, now)

    def claim_fn(self):
        claim = self.store.claim_job
        handlers = [JOB_HANDLER]

        def claim_one(now):
            job = claim(now, JOB_LEASE_MS, handlers=handlers)
            return None if job is None else (job["id"], job["lease_generation"])

        return claim_one

    def complete_fn(self):
        complete = self.store.complete_job
        return lambda lease, now: complete(lease[0], lease[1], now)

    def finished(self):
        return self.store.job_stats()["completed"]

    def fill_finished(self, count):
        """Stores `count` completed jobs: enqueued in transactions of BATCH, then claimed and completed."""
        for i in range(0, count, BATCH):
            txn = self.store.transaction()
            for j in range(i, min(count, i + BATCH)):
                txn.enqueue_job(JOB_HANDLER, b"done %d" % j, 0)
            txn.commit()
        claim, complete = self.claim_fn(), self.complete_fn()
        for _ in range(count):
            complete(claim(0), 0)

    def close(self):
        self.store.close()


class SqliteJobs:
    SCHEMA = (
        "CREATE TABLE IF NOT EXISTS jobs (id INTEGER PRIMARY KEY, handler BLOB NOT NULL, payload BLOB NOT NULL, "
        "state INTEGER NOT NULL, priority INTEGER NOT NULL, available_at INTEGER NOT NULL, "
        "attempts INTEGER NOT NULL, max_attempts INTEGER NOT NULL, lease_until INTEGER NOT NULL, "
        "lease_generation INTEGER NOT NULL)",
        "CREATE INDEX IF NOT EXISTS jobs_claim ON jobs (handler, state, priority DESC, available_at)",
    )
    INSERT = (
        "INSERT INTO jobs (handler, payload, state, priority, available_at, attempts, max_attempts, lease_until, "
        "lease_generation) VALUES (?, ?, ?, 0, ?, 0, 3, 0, 0)"
    )
    CLAIM = (
        "UPDATE jobs SET state = 1, attempts = attempts + 1, lease_generation = attempts + 1, lease_until = ? "
        "WHERE id = (SELECT id FROM jobs WHERE handler = ? AND state = 0 AND available_at <= ? "
        "ORDER BY priority DESC, available_at LIMIT 1) RETURNING id, lease_generation"
    )
    COMPLETE = "UPDATE jobs SET state = 2, lease_until = 0 WHERE id = ? AND state = 1 AND lease_generation = ?"

    def __init__(self, path, synchronous):
        import sqlite3

        self.db = sqlite3.connect(path, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute(f"PRAGMA synchronous={synchronous}")
        for statement in self.SCHEMA:
            self.db.execute(statement)

    def submit_fn(self):
        execute, sql = self.db.execute, self.INSERT
        return lambda payload, now: execute(sql, (JOB_HANDLER, payload, 0, 0)).lastrowid

    def claim_fn(self):
        execute, sql = self.db.execute, self.CLAIM
        return lambda now: execute(sql, (now + JOB_LEASE_MS, JOB_HANDLER, now)).fetchone()

    def complete_fn(self):
        execute, sql = self.db.execute, self.COMPLETE

        def complete(lease, now):
            if execute(sql, lease).rowcount != 1:
                raise RuntimeError("sqlite3 job was not leased")

        return complete

    def finished(self):
        return self.db.execute("SELECT count(*) FROM jobs WHERE state = 2").fetchone()[0]

    def fill_finished(self, count):
        self.db.execute("BEGIN")
        self.db.executemany(self.INSERT, ((JOB_HANDLER, b"done %d" % i, 2, 0) for i in range(count)))
        self.db.execute("COMMIT")

    def close(self):
        self.db.close()


# Job variants by name: name -> (file name, factory(path), finished jobs per measured job).
JOB_STORES = {
    "orvane-relaxed": ("jobs.orvane", lambda p: OrvaneJobs(p, "relaxed"), 0),
    "orvane-data": ("jobs.orvane", lambda p: OrvaneJobs(p, "data"), 0),
    "orvane-relaxed-finished": ("jobs.orvane", lambda p: OrvaneJobs(p, "relaxed"), FINISHED_PER_OP),
    "sqlite3-off": ("jobs.sqlite", lambda p: SqliteJobs(p, "OFF"), 0),
    "sqlite3-full": ("jobs.sqlite", lambda p: SqliteJobs(p, "FULL"), 0),
    "sqlite3-off-finished": ("jobs.sqlite", lambda p: SqliteJobs(p, "OFF"), FINISHED_PER_OP),
}


def open_jobs(store, directory, ops):
    """The job store of variant `store` in `directory`, holding its finished jobs. The finished store is
    made once per workload next to the run directories and copied, so no run pays for making it."""
    import shutil

    name, factory, per_op = JOB_STORES[store]
    path = os.path.join(directory, name)
    if per_op:
        cached = os.path.join(os.path.dirname(os.path.abspath(directory)), f"finished-{ops * per_op}-{name}")
        if not os.path.exists(cached):
            made = factory(cached + ".tmp")
            made.fill_finished(ops * per_op)
            made.close()
            os.rename(cached + ".tmp", cached)
        shutil.copyfile(cached, path)
    return factory(path)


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


WORKLOADS.update({
    "job-submit": lambda store, directory, size: job_phases(store, directory, size, "submit"),
    "job-claim": lambda store, directory, size: job_phases(store, directory, size, "claim"),
    "job-complete": lambda store, directory, size: job_phases(store, directory, size, "complete"),
})


# ---------------------------------------------------------------- first claim after open
#
# A store holding N queue messages (pushed as the queue workloads push them), or
# N ready jobs, made and synced once per variant next to the run directories and
# copied into each run; the run opens its copy and times the first claim, which
# reads the items into their in-memory index. N is a hundredth, a tenth or all
# of the size ("-small", "-medium", "-large"). No syncs.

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


WORKLOADS.update({"first-claim": w_first_claim})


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
FAR_AHEAD_MS = 7_258_118_400_000  # 2200-01-01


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


class OrvaneTicks:
    """Idle schedules and one that is always due: a cron schedule behind by more runs than there are ticks
    (each tick fires its oldest run), or an interval schedule of 1 ms ticked 1 ms later each time."""

    def __init__(self, path, kind, idle):
        self.store = native().Store.open(path, durability="relaxed")
        self.kind = kind
        if kind == "cron":
            for _ in range(idle):
                self.store.create_cron_schedule("0 0 1 1 *", b"h", b"", FAR_AHEAD_MS)
            self.store.create_cron_schedule("* * * * *", b"h", b"", 0)
        else:
            for _ in range(idle):
                self.store.create_schedule(b"h", b"", FAR_AHEAD_MS, mode="interval", every_ms=1000)
            self.store.create_schedule(b"h", b"", 0, mode="interval", every_ms=1)

    def warm_up(self):
        """A tick of limit 0 fires nothing; it reads the schedules into their index, as the first use does."""
        (self.store.tick_cron_schedules if self.kind == "cron" else self.store.tick_schedules)(0, 0)

    def tick_fn(self):
        tick = self.store.tick_cron_schedules if self.kind == "cron" else self.store.tick_schedules
        if self.kind == "cron":
            return lambda i: tick(FAR_AHEAD_MS, 1)[1]
        return lambda i: tick(i, 1)[1]

    def close(self):
        self.store.close()


class SqliteTicks:
    SCHEMA = (
        "CREATE TABLE schedules (id INTEGER PRIMARY KEY, enabled INTEGER NOT NULL, next_run INTEGER NOT NULL, "
        "every INTEGER NOT NULL, handler BLOB NOT NULL, payload BLOB NOT NULL)",
        "CREATE INDEX schedules_due ON schedules (enabled, next_run)",
        "CREATE TABLE jobs (id INTEGER PRIMARY KEY, handler BLOB NOT NULL, payload BLOB NOT NULL, "
        "available_at INTEGER NOT NULL, state INTEGER NOT NULL)",
    )

    def __init__(self, path, idle):
        import sqlite3

        self.db = sqlite3.connect(path, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=OFF")
        for statement in self.SCHEMA:
            self.db.execute(statement)
        self.db.execute("BEGIN")
        insert = "INSERT INTO schedules (enabled, next_run, every, handler, payload) VALUES (1, ?, ?, ?, ?)"
        self.db.executemany(insert, ((FAR_AHEAD_MS, 1000, b"h", b"") for _ in range(idle)))
        self.db.execute(insert, (0, 1, b"h", b""))
        self.db.execute("COMMIT")

    def warm_up(self):
        self.db.execute("SELECT count(*) FROM schedules WHERE enabled = 1 AND next_run <= 0").fetchone()

    def tick_fn(self):
        execute = self.db.execute

        def tick(now):
            execute("BEGIN")
            due = execute("SELECT id, next_run, every, handler, payload FROM schedules WHERE enabled = 1 AND "
                          "next_run <= ? ORDER BY next_run, id LIMIT 1", (now,)).fetchall()
            for sid, next_run, every, handler, payload in due:
                execute("INSERT INTO jobs (handler, payload, available_at, state) VALUES (?, ?, ?, 0)",
                        (handler, payload, next_run))
                execute("UPDATE schedules SET next_run = ? WHERE id = ?",
                        (next_run + ((now - next_run) // every + 1) * every, sid))
            execute("COMMIT")
            return len(due)

        return tick

    def close(self):
        self.db.close()


TICK_STORES = {
    "orvane-cron-deep": lambda d, n: OrvaneTicks(os.path.join(d, "ticks.orvane"), "cron", n),
    "orvane-cron-shallow": lambda d, n: OrvaneTicks(os.path.join(d, "ticks.orvane"), "cron", n // 100),
    "orvane-interval-deep": lambda d, n: OrvaneTicks(os.path.join(d, "ticks.orvane"), "interval", n),
    "orvane-interval-shallow": lambda d, n: OrvaneTicks(os.path.join(d, "ticks.orvane"), "interval", n // 100),
    "sqlite3-off": lambda d, n: SqliteTicks(os.path.join(d, "ticks.sqlite"), n),
}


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


WORKLOADS.update({
    "cron-next-run": w_cron_next_run,
    "schedule-tick": w_schedule_tick,
})


# ---------------------------------------------------------------- workflows
#
# Workflow instances as an application keeps them: an instance record, a
# history row per transition, a timer index and a parent index. Orvane uses its
# workflow methods (each transition is one transaction with its history entry
# and change records). sqlite3 keeps one row per instance and one per history
# entry, with a partial index on the due time of waiting timers and an index on
# (parent, created); every operation is one transaction.

WF_TYPE = b"order"
WF_STATE = b"s" * 100
WF_DURABILITY = {"orvane-relaxed": "relaxed", "orvane-data": "data"}
WF_SQLITE_SYNC = {"sqlite3-off": "OFF", "sqlite3-full": "FULL"}
WF_SYNCED = {"orvane-data", "sqlite3-full", "raw-fdatasync"}
WF_CHILDREN = 9  # children per parent in the stored families
WF_SWEEP = 100  # the limit of one resume sweep


class OrvaneWorkflows:
    def __init__(self, path, durability):
        self.store = native().Store.open(os.path.join(path, "bench.orvane"), durability=durability)

    def create_many(self, rows):
        """Creates a running instance for each (parent, created_at_ms) of `rows`, in transactions of BATCH;
        gives their ids."""
        ids = []
        for i in range(0, len(rows), BATCH):
            tx = self.store.transaction()
            for parent, created in rows[i : i + BATCH]:
                tx.create_workflow(WF_TYPE, b"start", WF_STATE, created, parent)
            ids.extend(r["id"] for r in tx.commit_with_results().values())
        return ids

    def arm_many(self, ids, resume_at, now=0):
        """Makes the instances `ids` wait: for the signal b"go" (resume_at None) or until resume_at(i)."""
        for i in range(0, len(ids), BATCH):
            tx = self.store.transaction()
            for j in range(i, min(len(ids), i + BATCH)):
                if resume_at is None:
                    tx.wait_for_signal(ids[j], b"go", now)
                else:
                    tx.wait_until(ids[j], resume_at(j), now)
            tx.commit()

    def create_fn(self):
        create = self.store.create_workflow
        return lambda now: create(WF_TYPE, b"start", WF_STATE, now)

    def step_fn(self):
        step = self.store.set_workflow_step
        return lambda workflow_id, now: step(workflow_id, b"next", WF_STATE, now)

    def signal_fn(self):
        signal = self.store.signal_workflow
        return lambda workflow_id, now: signal(workflow_id, b"go", WF_STATE, now)

    def resume_fn(self):
        resume = self.store.resume_due_workflows
        return lambda now: resume(now, WF_SWEEP)["resumed"]

    def children_fn(self):
        children = self.store.workflow_children
        return lambda parent: len(children(parent))

    def close(self):
        self.store.close()


class SqliteWorkflows:
    SCHEMA = (
        "CREATE TABLE IF NOT EXISTS workflows (id BLOB PRIMARY KEY, type BLOB NOT NULL, status INTEGER NOT NULL, "
        "step BLOB NOT NULL, state BLOB NOT NULL, parent BLOB, wait_kind INTEGER NOT NULL, wait_name BLOB, "
        "resume_at INTEGER, created INTEGER NOT NULL, updated INTEGER NOT NULL) WITHOUT ROWID",
        "CREATE TABLE IF NOT EXISTS history (id BLOB NOT NULL, seq INTEGER NOT NULL, at INTEGER NOT NULL, "
        "kind INTEGER NOT NULL, detail BLOB NOT NULL, PRIMARY KEY (id, seq)) WITHOUT ROWID",
        "CREATE INDEX IF NOT EXISTS workflow_timers ON workflows (resume_at) WHERE status = 1 AND wait_kind = 2",
        "CREATE INDEX IF NOT EXISTS workflow_parents ON workflows (parent, created, id) WHERE parent IS NOT NULL",
    )
    INSERT = ("INSERT INTO workflows (id, type, status, step, state, parent, wait_kind, created, updated) "
              "VALUES (?, ?, 0, ?, ?, ?, 0, ?, ?)")
    HISTORY = ("INSERT INTO history (id, seq, at, kind, detail) SELECT ?1, COALESCE(MAX(seq) + 1, 0), ?2, ?3, ?4 "
               "FROM history WHERE id = ?1")

    def __init__(self, path, synchronous):
        import sqlite3

        self.db = sqlite3.connect(os.path.join(path, "bench.sqlite"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute(f"PRAGMA synchronous={synchronous}")
        for statement in self.SCHEMA:
            self.db.execute(statement)

    def _new(self, now, parent=None):
        workflow_id = os.urandom(16)
        self.db.execute(self.INSERT, (workflow_id, WF_TYPE, b"start", WF_STATE, parent, now, now))
        self.db.execute(self.HISTORY, (workflow_id, now, 0, b""))
        return workflow_id

    def create_many(self, rows):
        ids = []
        for i in range(0, len(rows), BATCH):
            self.db.execute("BEGIN")
            ids.extend(self._new(created, parent) for parent, created in rows[i : i + BATCH])
            self.db.execute("COMMIT")
        return ids

    def arm_many(self, ids, resume_at, now=0):
        self.db.execute("BEGIN")
        for j, workflow_id in enumerate(ids):
            if resume_at is None:
                self.db.execute("UPDATE workflows SET status = 1, wait_kind = 1, wait_name = ?, updated = ? "
                                "WHERE id = ?", (b"go", now, workflow_id))
                self.db.execute(self.HISTORY, (workflow_id, now, 2, b"go"))
            else:
                at = resume_at(j)
                self.db.execute("UPDATE workflows SET status = 1, wait_kind = 2, resume_at = ?, updated = ? "
                                "WHERE id = ?", (at, now, workflow_id))
                self.db.execute(self.HISTORY, (workflow_id, now, 4, struct.pack("<q", at)))
        self.db.execute("COMMIT")

    def create_fn(self):
        execute = self.db.execute

        def create(now):
            execute("BEGIN")
            workflow_id = self._new(now)
            execute("COMMIT")
            return workflow_id

        return create

    def step_fn(self):
        execute, history = self.db.execute, self.HISTORY

        def step(workflow_id, now):
            execute("BEGIN IMMEDIATE")
            status = execute("SELECT status FROM workflows WHERE id = ?", (workflow_id,)).fetchone()[0]
            if status >= 2:
                raise RuntimeError("workflow is terminal")
            execute("UPDATE workflows SET status = 0, step = ?, state = ?, wait_kind = 0, wait_name = NULL, "
                    "resume_at = NULL, updated = ? WHERE id = ?", (b"next", WF_STATE, now, workflow_id))
            execute(history, (workflow_id, now, 1, b"next"))
            execute("COMMIT")

        return step

    def signal_fn(self):
        execute, history = self.db.execute, self.HISTORY

        def signal(workflow_id, now):
            execute("BEGIN IMMEDIATE")
            try:
                row = execute("SELECT wait_kind, wait_name FROM workflows WHERE id = ?", (workflow_id,)).fetchone()
                if row[0] != 1 or row[1] != b"go":
                    return False
                execute("UPDATE workflows SET status = 0, state = ?, wait_kind = 0, wait_name = NULL, updated = ? "
                        "WHERE id = ?", (WF_STATE, now, workflow_id))
                execute(history, (workflow_id, now, 3, b"go"))
                return True
            finally:
                execute("COMMIT")

        return signal

    def resume_fn(self):
        execute, history = self.db.execute, self.HISTORY
        due = ("SELECT id FROM workflows WHERE status = 1 AND wait_kind = 2 AND resume_at <= ? "
               "ORDER BY id LIMIT ?")

        def resume(now):
            ids = [row[0] for row in execute(due, (now, WF_SWEEP)).fetchall()]
            for workflow_id in ids:
                execute("BEGIN IMMEDIATE")
                execute("UPDATE workflows SET status = 0, wait_kind = 0, resume_at = NULL, updated = ? "
                        "WHERE id = ?", (now, workflow_id))
                execute(history, (workflow_id, now, 5, b""))
                execute("COMMIT")
            return len(ids)

        return resume

    def children_fn(self):
        execute = self.db.execute
        sql = "SELECT * FROM workflows WHERE parent = ? ORDER BY created, id"
        return lambda parent: len(execute(sql, (parent,)).fetchall())

    def close(self):
        self.db.close()


def open_workflows(store, directory):
    base = store.rsplit("-", 1)[0] if store.endswith(("-small", "-large")) else store
    if base in WF_SQLITE_SYNC:
        return SqliteWorkflows(directory, WF_SQLITE_SYNC[base])
    return OrvaneWorkflows(directory, WF_DURABILITY[base])


def wf_ops(store, size):
    """Timed transitions: `size` without syncs, the durable count with them."""
    return durable_ops(size) if store in WF_SYNCED else size


def w_workflow_transitions(store, directory, size, kind):
    """`kind` is "create", "step" or "signal": one commit per operation on instances made untimed."""
    ops = wf_ops(store, size)
    if store == "raw-fdatasync":
        return {"ops": ops, "seconds": raw_sync_loop(directory, ops, os.fdatasync)}
    s = open_workflows(store, directory)
    ids = []
    if kind != "create":
        ids = s.create_many([(None, 0)] * ops)
        if kind == "signal":
            s.arm_many(ids, None)
        s.close()
        s = open_workflows(store, directory)
    fn = {"create": s.create_fn, "step": s.step_fn, "signal": s.signal_fn}[kind]()
    answers = []

    def loop():
        if kind == "create":
            for now in range(ops):
                answers.append(fn(now))
        else:
            for now, workflow_id in enumerate(ids):
                answers.append(fn(workflow_id, now))

    seconds = timed(loop)
    s.close()
    if kind == "signal" and not all(answers):
        raise RuntimeError(f"{store}: a signal found no waiting instance")
    return {"ops": ops, "seconds": seconds}


def wf_store_size(store, size):
    """Instances stored for the resume and children workloads: 200,000 (-large) and 10,000 (-small) at the
    default size, scaled down with it."""
    large = min(200000, 2 * size)
    return large if store.endswith("-large") else max(WF_CHILDREN + 1, large // 20)


def wf_sweeps(size):
    """Timed resume calls, each waking WF_SWEEP instances."""
    return max(1, min(50, wf_store_size("x-small", size) // (2 * WF_SWEEP)))


def prepared_workflows(store, directory, size):
    """The store of variant `store` holding its families (one parent, WF_CHILDREN children created at random
    times), the children of the first families waiting on timers due at 0, 1, 2, ...; made once per variant
    next to the run directories and copied. Gives the store, the parents and the number of timers."""
    import shutil

    total = wf_store_size(store, size)
    families = total // (WF_CHILDREN + 1)
    timers = wf_sweeps(size) * WF_SWEEP
    cached = os.path.join(os.path.dirname(os.path.abspath(directory)), f"families-{store}-{total}")
    if not os.path.exists(cached):
        os.makedirs(cached + ".tmp", exist_ok=True)
        made = open_workflows(store, cached + ".tmp")
        rng = random.Random(SEED + 10)
        parents = made.create_many([(None, 0)] * families)
        children = made.create_many([(p, rng.randrange(1000)) for p in parents for _ in range(WF_CHILDREN)])
        armed = children[:timers]
        order = list(range(timers))
        rng.shuffle(order)
        made.arm_many(armed, lambda j: order[j])
        made.close()
        with open(os.path.join(cached + ".tmp", "parents"), "wb") as f:
            f.write(b"".join(parents))
        os.rename(cached + ".tmp", cached)
    for name in os.listdir(cached):
        shutil.copyfile(os.path.join(cached, name), os.path.join(directory, name))
    with open(os.path.join(directory, "parents"), "rb") as f:
        blob = f.read()
    parents = [blob[i : i + 16] for i in range(0, len(blob), 16)]
    return open_workflows(store, directory), parents, timers


def w_workflow_resume(store, directory, size):
    """Resume sweeps of limit WF_SWEEP, each finding exactly WF_SWEEP due timers, after one sweep that finds
    none (orvane_store builds its timer index there)."""
    s, _, timers = prepared_workflows(store, directory, size)
    resume = s.resume_fn()
    resume(-1)
    sweeps = timers // WF_SWEEP
    woken = 0

    def loop():
        nonlocal woken
        for r in range(sweeps):
            woken += resume((r + 1) * WF_SWEEP - 1)

    seconds = timed(loop)
    s.close()
    if woken != timers:
        raise RuntimeError(f"{store}: {sweeps} sweeps woke {woken} instances, expected {timers}")
    return {"ops": sweeps, "seconds": seconds, "instances": wf_store_size(store, size)}


def w_workflow_children(store, directory, size):
    """Child listings of random parents, after one listing (orvane_store builds its parent index there)."""
    s, parents, _ = prepared_workflows(store, directory, size)
    children = s.children_fn()
    rng = random.Random(SEED + 11)
    picks = [parents[rng.randrange(len(parents))] for _ in range(max(10, min(20000, size // 10)))]
    children(picks[0])
    listed = 0

    def loop():
        nonlocal listed
        for p in picks:
            listed += children(p)

    seconds = timed(loop)
    s.close()
    if listed != len(picks) * WF_CHILDREN:
        raise RuntimeError(f"{store}: listings gave {listed} children, expected {len(picks) * WF_CHILDREN}")
    return {"ops": len(picks), "seconds": seconds, "instances": wf_store_size(store, size)}


WORKLOADS.update({
    "wf-create": lambda store, directory, size: w_workflow_transitions(store, directory, size, "create"),
    "wf-step": lambda store, directory, size: w_workflow_transitions(store, directory, size, "step"),
    "wf-signal": lambda store, directory, size: w_workflow_transitions(store, directory, size, "signal"),
    "wf-resume": w_workflow_resume,
    "wf-children": w_workflow_children,
})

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


WORKLOADS.update({"job-enqueue-keyed": w_job_enqueue_keyed})


# ---------------------------------------------------------------- draining due items
#
# A backlog of due items drained in calls of a fixed limit, the clock 1 ms later
# each call: interval schedules (every day, so each stays enabled once fired)
# through tick_schedules, and workflow instances waiting on timers through
# resume_due_workflows. The same calls are timed at the start of the drain,
# with the whole backlog due, and at its end, with a tenth of it left; a cost
# that grows with the due items shows as a slower start.

DAY_MS = 86_400_000


def drain_variant(store):
    """"orvane-limit100-end" -> (100, "end")."""
    _, limit, window = store.split("-")
    return int(limit[len("limit"):]), window


def open_drain(kind, directory, due):
    """A store holding `due` items due at 0 to 999, and the call that drains them: (now, limit) -> items taken."""
    if kind == "schedules":
        store = native().Store.open(os.path.join(directory, "drain.orvane"), durability="relaxed")
        for i in range(due):
            store.create_schedule(b"h", b"", i % 1000, mode="interval", every_ms=DAY_MS)
        tick = store.tick_schedules
        return store, lambda now, limit: tick(now, limit)[1]
    made = OrvaneWorkflows(directory, "relaxed")
    made.arm_many(made.create_many([(None, 0)] * due), lambda j: j % 1000)
    resume = made.store.resume_due_workflows
    return made.store, lambda now, limit: resume(now, limit)["resumed"]


def w_drain(kind, store, directory, size):
    """Calls of one limit at the start or at the end of a drain of `size` (at least 1,000) due items, taking a
    tenth of them, after one untimed call of limit 1 (the first call reads the items into their index)."""
    limit, window = drain_variant(store)
    calls = max(1, size // 10 // limit)
    s, take = open_drain(kind, directory, size)
    now = 1000
    left = size - take(now, 1)
    if window == "end":
        while left > calls * limit:
            now += 1
            left -= take(now, min(limit, left - calls * limit))
    taken = 0

    def loop():
        nonlocal taken, now
        for _ in range(calls):
            now += 1
            taken += take(now, limit)

    seconds = timed(loop)
    s.close()
    if taken != calls * limit:
        raise RuntimeError(f"{store}: {calls} calls of limit {limit} took {taken} items")
    return {"ops": calls, "seconds": seconds, "due": left}


WORKLOADS.update({
    "schedule-drain": lambda store, directory, size: w_drain("schedules", store, directory, size),
    "wf-drain": lambda store, directory, size: w_drain("workflows", store, directory, size),
})


def main(argv):
    if len(argv) not in (5, 6) or (len(argv) == 6 and argv[5] != "--prepare"):
        raise SystemExit(__doc__)
    workload, store, directory, size = argv[1], argv[2], argv[3], int(argv[4])
    if len(argv) == 6:
        prepare_store_file(directory, size, "shared" if workload.endswith("-shared") else "random")
        if workload == "recovery":
            prepare_torn_file(directory, size)
        result = {"prepared": True}
    else:
        result = WORKLOADS[workload](store, directory, size)
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv)
