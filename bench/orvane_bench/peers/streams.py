"""Streams and consumer groups: orvane_store's, and the sqlite3 equivalent, which keeps one row per entry,
keyed by (stream, offset), and one row per group; each append, claim and acknowledgement is one transaction,
as each is one commit in orvane_store."""

import os

from ..native import native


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
