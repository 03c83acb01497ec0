"""Model-based test of a store against a Python dict.

A Hypothesis state machine drives one store through one-shot puts and deletes, Python transactions that
end in every possible way (commit, commit with results, rollback, release, context manager), a queue of
keys that sort after every other key (appended in ascending order, removed at either end), reopening with
every option, the maintenance copies that produce a new store to carry on with, and backup followed by
restore. After every step the user keys of the store must equal the dict exactly, and the change feed
must hold one record per committed write (a copy that reused transaction ids would overwrite some).

Run against the test-only fault build of the module (ORVANE_BUILD_DIR=<build>/faults), which exports a
check of the committed map's structure, the machine also runs that check after every step.
"""
import ctypes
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
# Queue keys sort after every other key, the change records included, so appending them grows the map at
# its right edge. 2,049 of them in one transaction (with their change records over 4,096 pairs) split a
# full right edge; the other counts stay inside a node or just cross one.
QUEUE = b"\xff\xffq"
APPENDS = st.sampled_from([0, 1, 5, 63, 64, 65, 200, 2049])
QUEUE_END = st.sampled_from(["oldest", "newest", "both"])


def structure_check():
    """The fault build's check of a store's committed map (gives "" when sound), or None elsewhere."""
    try:
        check = ctypes.PyDLL(_native.__file__).orvane_check_map
    except AttributeError:
        return None
    check.argtypes = (ctypes.py_object,)
    check.restype = ctypes.py_object
    return check


CHECK_MAP = structure_check()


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
        self.queued = 0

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

    @rule(appends=APPENDS, removals=st.integers(0, 150), end=QUEUE_END)
    def queue(self, appends, removals, end):
        """Appends keys past every other key in one transaction, then removes some at one end or both:
        the first removal alone, the rest in one transaction."""
        txn = self.store.transaction()
        for _ in range(appends):
            key = QUEUE + b"%08d" % self.queued
            self.queued += 1
            txn.put(key, b"q")
            self.model[key] = b"q"
        txn.commit()
        self.changes += appends
        waiting = sorted(k for k in self.model if k.startswith(QUEUE))
        taken = []
        for i in range(min(removals, len(waiting))):
            newest = end == "newest" or (end == "both" and i % 2 == 0)
            taken.append(waiting.pop() if newest else waiting.pop(0))
        if taken:
            self.store.delete(taken[0])
            txn = self.store.transaction()
            for key in taken[1:]:
                txn.delete(key)
            txn.commit()
        for key in taken:
            del self.model[key]
        self.changes += len(taken)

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

    @invariant()
    def map_structure_is_sound(self):
        if CHECK_MAP is not None:
            assert CHECK_MAP(self.store) == ""


TestStoreModel = StoreMachine.TestCase
TestStoreModel.settings = settings(
    max_examples=int(os.environ.get("ORVANE_MODEL_EXAMPLES", "40")),
    stateful_step_count=30,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
