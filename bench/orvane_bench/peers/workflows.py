"""Workflow instances as an application keeps them: an instance record, a history row per transition, a timer
index and a parent index. Orvane uses its workflow methods (each transition is one transaction with its history
entry and change records). sqlite3 keeps one row per instance and one per history entry, with a partial index
on the due time of waiting timers and an index on (parent, created); every operation is one transaction."""

import os
import struct

from ..keys import BATCH
from ..native import native


WF_TYPE = b"order"
WF_STATE = b"s" * 100
WF_DURABILITY = {"orvane-relaxed": "relaxed", "orvane-data": "data"}
WF_SQLITE_SYNC = {"sqlite3-off": "OFF", "sqlite3-full": "FULL"}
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
