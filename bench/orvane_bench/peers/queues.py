"""Queues: orvane_store's, and the queue a Python developer would build on sqlite3: one row per message, an
index on (queue, state, priority desc, id), a claim as a select and an update in one transaction, an ack as a
delete."""

import os

from ..keys import random_values
from ..native import native


QUEUE = b"bench"
QUEUE_NOW_MS = 1_000
QUEUE_LEASE_MS = 3_600_000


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
