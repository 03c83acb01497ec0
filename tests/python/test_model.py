"""Model-based test of a store against a Python dict.

A Hypothesis state machine drives one store through one-shot puts and deletes, Python transactions that
end in every possible way (commit, commit with results, rollback, release, context manager), reopening with
every option, the maintenance copies that produce a new store to carry on with, and backup followed by
restore. After every step the user keys of the store must equal the dict exactly, and the change feed
must hold one record per committed write (a copy that reused transaction ids would overwrite some).
"""
import gc
import os
import shutil
import tempfile

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

from orvane_store import _native

INTERNAL = b"\xffmlx:"
CHANGES = INTERNAL + b"cdc:change:"
# Few keys, so that writes collide; the last two lie in the reserved namespace, the one before them
# is one byte short of it.
KEY_SET = [b"", b"a", b"ab", b"b", b"a\x00", b"\x00", b"\x7f", b"\xff", b"\xffmlx", INTERNAL, INTERNAL + b"q"]
KEYS = st.sampled_from(KEY_SET)
VALUES = st.binary(max_size=24)
OPS = st.lists(st.tuples(st.sampled_from(["put", "delete"]), KEYS, VALUES), max_size=6)
DURABILITY = st.sampled_from(["strict", "data", "relaxed"])


def user_view(pairs):
    return [(k, v) for k, v in pairs if not k.startswith(INTERNAL)]


class StoreMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.dir = tempfile.mkdtemp(prefix="orvane-model-")
        self.files = 0
        self.path = self.new_path()
        self.store = _native.Store.open(self.path, durability="relaxed")
        self.model = {}
        self.changes = 0

    def new_path(self):
        self.files += 1
        return os.path.join(self.dir, "s%d.orvane" % self.files)

    def teardown(self):
        self.store.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def switch_to(self, path, **options):
        """Closes the current store and carries on with the store file at `path`."""
        self.store.close()
        report = _native.Store.verify(path)
        assert not report.has_torn_tail
        self.path = path
        self.store = _native.Store.open(path, **options)

    @rule(key=KEYS, value=VALUES)
    def put(self, key, value):
        if key.startswith(INTERNAL):
            with pytest.raises(_native.ReservedKeyError):
                self.store.put(key, value)
        else:
            self.store.put(key, value)
            self.model[key] = value
            self.changes += 1

    @rule(key=KEYS)
    def delete(self, key):
        if key.startswith(INTERNAL):
            with pytest.raises(_native.ReservedKeyError):
                self.store.delete(key)
        else:
            self.store.delete(key)
            self.model.pop(key, None)
            self.changes += 1

    @rule(ops=OPS, end=st.sampled_from(["commit", "commit_with_results", "rollback", "release", "with", "with-raise"]))
    def transaction(self, ops, end):
        txn = self.store.transaction()
        view = dict(self.model)
        for kind, key, value in ops:
            if kind == "put":
                txn.put(key, value)
                view[key] = value
            else:
                txn.delete(key)
                view.pop(key, None)
            assert txn.get(key) == view.get(key)
            assert txn.contains(key) == (key in view)
        assert user_view(txn.scan_prefix(b"")) == sorted((k, v) for k, v in view.items() if not k.startswith(INTERNAL))
        with pytest.raises(_native.StoreBusyError):
            self.store.get(b"a")

        refused = any(key.startswith(INTERNAL) for _, key, _ in ops)
        if end in ("commit", "commit_with_results", "with"):
            if refused:
                with pytest.raises(_native.ReservedKeyError):
                    if end == "with":
                        with txn:
                            pass
                    else:
                        getattr(txn, end)()
            else:
                if end == "with":
                    with txn:
                        pass
                else:
                    result = getattr(txn, end)()
                    assert result == ({} if end == "commit_with_results" else None)
                self.model = view
                self.changes += len(ops)
            with pytest.raises(_native.TransactionFinishedError):
                txn.commit()
        elif end == "rollback":
            txn.rollback()
        elif end == "with-raise":
            with pytest.raises(KeyError):
                with txn:
                    raise KeyError("abandon")
        else:
            del txn
            gc.collect()

    @rule(durability=DURABILITY, repair=st.booleans())
    def reopen(self, durability, repair):
        self.switch_to(self.path, durability=durability, repair_torn_tail=repair)

    @rule(method=st.sampled_from(["compact_copy_to", "snapshot_to", "compact_generation_to", "checkpoint_to"]))
    def maintenance_copy(self, method):
        destination = self.new_path()
        getattr(self.store, method)(destination)
        self.switch_to(destination)

    @rule()
    def backup_and_restore(self):
        backup = self.new_path()
        assert self.store.backup_to(backup) == os.path.getsize(self.path)
        restored = self.new_path()
        self.store.close()
        _native.Store.restore_copy(backup, restored)
        self.switch_to(restored, durability="relaxed")

    @invariant()
    def store_equals_model(self):
        assert user_view(self.store.scan_prefix(b"")) == sorted(self.model.items())
        for key in KEY_SET:
            assert self.store.get(key) == self.model.get(key)
            assert self.store.contains(key) == (key in self.model)
        assert len(self.store.scan_prefix(CHANGES)) == self.changes


TestStoreModel = StoreMachine.TestCase
TestStoreModel.settings = settings(
    max_examples=int(os.environ.get("ORVANE_MODEL_EXAMPLES", "40")),
    stateful_step_count=30,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
