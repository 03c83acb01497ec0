"""sqlite3's key/value adapter: a WITHOUT ROWID table in WAL mode."""

import os

from ..keys import prefix_upper_bound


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
