"""Job queues as an application keeps them: submit a job, claim the best ready one under a lease, complete it.
Orvane uses its job methods (each change is one transaction with a history entry and change records); sqlite3
keeps one row per job in a table indexed on (handler, state, priority DESC, available_at), the order its claim
asks for, and claims with one UPDATE ... RETURNING that walks that index to its first ready row. The
"-finished" variants start from a store that already holds FINISHED_PER_OP completed jobs per measured job,
made once per workload (untimed) and copied into each run."""

import os

from ..keys import BATCH
from ..native import native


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
