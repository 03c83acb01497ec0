"""Schedules ticked: orvane_store's cron and interval schedules, many idle ones (their next runs far ahead) and
one always due; sqlite3 keeps the schedules in a table indexed on (enabled, next_run) and fires with a select,
an insert into a jobs table and an update in one transaction."""

import os

from ..native import native


FAR_AHEAD_MS = 7_258_118_400_000  # 2200-01-01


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
