"""The Python Store: opening and its options, the slot states, the key methods, verification and the
mapping of engine errors onto the exception classes."""
import faulthandler
import gc
import os

import pytest

from orvane_store import _native

INTERNAL = b"\xffmlx:"
RESERVED_TEXT = "keys beginning with the Orvane Store internal namespace are reserved"


def user_pairs(store):
    return [(k, v) for k, v in store.scan_prefix(b"") if not k.startswith(INTERNAL)]


def committed_transactions(path):
    return _native.Store.verify(path).committed_transactions


# ---- Opening -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("options, message", [
    ({"max_bytes": 0}, "max_bytes must be positive"),
    ({"namespace_max_bytes": 0}, "namespace_max_bytes must be positive"),
    ({"durability": "Data"}, "durability must be one of: 'strict', 'data', 'relaxed'"),
    ({"durability": "data "}, "durability must be one of: 'strict', 'data', 'relaxed'"),
    ({"durability": ""}, "durability must be one of: 'strict', 'data', 'relaxed'"),
    ({"max_bytes": 0, "durability": "bad"}, "max_bytes must be positive"),
    ({"max_bytes": 0, "namespace_max_bytes": 0}, "max_bytes must be positive"),
    ({"namespace_max_bytes": 0, "durability": "bad"}, "namespace_max_bytes must be positive"),
])
def test_open_option_errors_in_order_and_before_the_file(tmp_path, options, message):
    path = tmp_path / "s"
    with pytest.raises(ValueError) as info:
        _native.Store.open(str(path), **options)
    assert info.value.args == (message,)
    assert not path.exists()


def test_reopen_keeps_data_and_one_writer_per_file(store_path):
    store = _native.Store.open(store_path)
    store.put(b"k", b"v")
    with pytest.raises(_native.AlreadyOpenError) as info:
        _native.Store.open(store_path)
    assert info.value.args == ("store is already open by another writer",)
    with pytest.raises(_native.AlreadyOpenError):
        _native.Store.verify(store_path)
    store.close()
    again = _native.Store.open(store_path)
    assert again.get(b"k") == b"v"
    again.close()


def test_releasing_the_store_object_closes_the_file(store_path):
    store = _native.Store.open(store_path)
    store.put(b"k", b"v")
    del store
    _native.Store.open(store_path).close()


# ---- Slot states ---------------------------------------------------------------------------------------

SLOT_CALLS = [
    ("get", lambda s: s.get(b"k")),
    ("contains", lambda s: s.contains(b"k")),
    ("put", lambda s: s.put(b"k", b"v")),
    ("delete", lambda s: s.delete(b"k")),
    ("scan_prefix", lambda s: s.scan_prefix(b"")),
    ("flush", lambda s: s.flush()),
]


@pytest.mark.parametrize("call", [c[1] for c in SLOT_CALLS], ids=[c[0] for c in SLOT_CALLS])
def test_closed_and_borrowed_slot(store, call):
    tx = store.transaction()
    with pytest.raises(_native.StoreBusyError) as info:
        call(store)
    assert info.value.args == ("store is exclusively borrowed by an active transaction",)
    tx.rollback()
    call(store)
    store.close()
    with pytest.raises(_native.StoreClosedError) as info:
        call(store)
    assert info.value.args == ("store is closed",)


def test_close_transaction_and_context_manager_states(store):
    tx = store.transaction()
    with pytest.raises(_native.StoreBusyError, match="^a transaction is already active$"):
        store.transaction()
    with pytest.raises(_native.StoreBusyError, match="^cannot close store while a transaction is active$"):
        store.close()
    with pytest.raises(_native.StoreBusyError, match="^cannot close store while a transaction is active$"):
        store.__exit__(None, None, None)
    assert store.__enter__() is store  # no state check
    tx.commit()
    assert store.close() is None
    assert store.close() is None
    with pytest.raises(_native.StoreClosedError, match="^store is closed$"):
        store.transaction()
    assert store.__enter__() is store
    assert store.__exit__(None, None, None) is False


def test_with_block_closes_and_lets_the_exception_through(store_path):
    with pytest.raises(KeyError):
        with _native.Store.open(store_path) as store:
            store.put(b"k", b"v")
            raise KeyError("body")
    with pytest.raises(_native.StoreClosedError):
        store.get(b"k")
    with _native.Store.open(store_path) as again:
        assert again.get(b"k") == b"v"


# ---- Keys ----------------------------------------------------------------------------------------------

def test_get_contains_put_delete(store, store_path):
    assert store.get(b"k") is None and store.contains(b"k") is False
    store.put(b"empty", b"")
    assert store.get(b"empty") == b"" and store.contains(b"empty") is True
    store.put(b"k", b"1")
    store.put(b"k", b"2")
    assert store.get(b"k") == b"2"
    assert store.delete(b"k") is None
    assert store.get(b"k") is None
    assert store.delete(b"never") is None
    store.close()
    assert committed_transactions(store_path) == 5  # the delete of an absent key commits too


def test_deletes_at_both_ends_of_an_ascending_load_past_every_key(store, store_path):
    # 2,049 keys that sort after everything, with their change records over 4,096 pairs: the load fills
    # the right edge of the map's tree and splits it; the deletes then empty the nodes made there.
    keys = [b"\xff\xff%08d" % i for i in range(2049)]
    txn = store.transaction()
    for key in keys:
        txn.put(key, b"v")
    txn.commit()
    store.delete(keys[-1])
    txn = store.transaction()
    for i in range(150):
        txn.delete(keys[-2 - i])
        txn.delete(keys[i])
    txn.commit()
    left = keys[150:-151]
    assert [k for k, _ in store.scan_prefix(b"\xff\xff")] == left
    store.close()
    with _native.Store.open(store_path) as again:
        assert [k for k, _ in again.scan_prefix(b"\xff\xff")] == left


def test_scan_prefix_orders_unsigned_bytes_and_sees_internal_keys(store):
    for key in (b"b", b"\x80", b"ab", b"a", b"", b"a\x00"):
        store.put(key, b"v" + key)
    assert [k for k, _ in user_pairs(store)] == [b"", b"a", b"a\x00", b"ab", b"b", b"\x80"]
    assert store.scan_prefix(b"a") == [(b"a", b"va"), (b"a\x00", b"va\x00"), (b"ab", b"vab")]
    assert store.scan_prefix(b"zz") == []
    internal = store.scan_prefix(INTERNAL)
    assert internal and all(k.startswith(INTERNAL) for k, _ in internal)  # change records of the puts
    key, value = internal[0]
    assert store.get(key) == value and store.contains(key)
    assert store.scan_prefix(b"") == [p for p in store.scan_prefix(b"")]
    assert len(store.scan_prefix(b"")) == 6 + len(internal)


@pytest.mark.parametrize("call", [lambda s: s.put(INTERNAL + b"x", b"v"), lambda s: s.delete(INTERNAL + b"x"),
                                  lambda s: s.put(INTERNAL, b"")])
def test_reserved_keys_are_refused_and_the_store_stays_usable(store, call):
    with pytest.raises(_native.ReservedKeyError) as info:
        call(store)
    assert info.value.args == (RESERVED_TEXT,)
    store.put(b"\xffmlx", b"not reserved: four bytes of the prefix only")
    assert store.get(b"\xffmlx") is not None


def test_flush_in_every_durability(tmp_path):
    for durability in ("strict", "data", "relaxed"):
        with _native.Store.open(str(tmp_path / durability), durability=durability) as store:
            store.put(b"k", b"v")
            assert store.flush() is None


# ---- Engine errors ------------------------------------------------------------------------------------

def test_engine_errors_become_their_classes(tmp_path):
    quota = _native.Store.open(str(tmp_path / "q"), max_bytes=4096)
    with pytest.raises(_native.OrvaneStoreError) as info:
        quota.put(b"k", b"x" * 5000)
    assert type(info.value) is _native.OrvaneStoreError
    assert info.value.args == ("store storage quota exceeded: maximum 4096 bytes",)
    quota.put(b"small", b"ok")  # still usable
    quota.close()

    ns = _native.Store.open(str(tmp_path / "n"), namespace_max_bytes=10)
    with pytest.raises(_native.NamespaceQuotaError) as info:
        ns.put(b"k", b"x" * 11)
    assert info.value.args == ("store namespace quota exceeded for user: maximum 10 value bytes",)
    ns.close()

    with pytest.raises(_native.IoError) as info:
        _native.Store.open(str(tmp_path))  # a directory
    assert str(info.value).startswith("I/O error: ")

    damaged = tmp_path / "d"
    _native.Store.open(str(damaged)).close()
    data = bytearray(damaged.read_bytes())
    data[0] ^= 0xFF
    damaged.write_bytes(bytes(data))
    for call in (_native.Store.open, _native.Store.verify):
        with pytest.raises(_native.CorruptionError) as info:
            call(str(damaged))
        assert str(info.value).startswith("store header error: ")


def test_a_refused_write_leaves_no_bytes_and_the_next_one_fits(store_path):
    with _native.Store.open(store_path, max_bytes=4096) as store:
        # The put record fits; its change record does not, so the commit fails.
        with pytest.raises(_native.OrvaneStoreError, match="store storage quota exceeded"):
            store.put(b"k", b"x" * 3950)
        assert os.path.getsize(store_path) == 64
        assert store.health_report()["metrics"]["commit_errors"] == 1
        store.put(b"k", b"y" * 3000)
        txn = store.transaction()
        txn.put(b"big", b"z" * 5000)
        with pytest.raises(_native.OrvaneStoreError, match="store storage quota exceeded"):
            txn.commit()
        assert store.get(b"k") == b"y" * 3000
    report = _native.Store.verify(store_path)
    assert (report.pending_transactions, report.committed_transactions) == (0, 1)
    assert report.file_bytes == report.valid_bytes


# ---- Verification --------------------------------------------------------------------------------------

def test_verification_report(store, store_path):
    store.put(b"a", b"1")
    store.put(b"b", b"2")
    store.close()
    first = _native.Store.verify(store_path)
    size = os.path.getsize(store_path)
    assert (first.file_bytes, first.valid_bytes, first.has_torn_tail) == (size, size, False)
    assert first.committed_transactions == 2 and first.pending_transactions == 0
    assert first.keys == 4  # two user keys and their two change records
    assert first.records >= 4
    assert isinstance(first.store_id, bytes) and len(first.store_id) == 16
    assert repr(first) == str(first) == (
        f"VerificationReport(file_bytes={size}, valid_bytes={size}, records={first.records}, "
        f"committed_transactions=2, pending_transactions=0, keys=4, has_torn_tail=false)")

    with open(store_path, "ab") as f:
        f.write(b"MLX1 torn")
    second = _native.Store.verify(store_path)
    assert second.has_torn_tail is True and second.valid_bytes == size < second.file_bytes
    assert repr(second).endswith("has_torn_tail=true)")
    assert second.store_id == first.store_id and second != first and first == first
    for name in ("keys", "store_id", "has_torn_tail"):
        with pytest.raises(AttributeError):
            setattr(first, name, 1)
    with pytest.raises(AttributeError):
        first.extra = 1


# ---- No Python object is made or released under the slot lock -----------------------------------------

def test_a_garbage_collection_during_a_call_may_use_the_store(store):
    """A collection triggered while a result is built runs Python code that calls back into the same store;
    with the slot's mutex still held this would deadlock."""
    for i in range(50):
        store.put(b"k%02d" % i, b"v")
    seen = []

    def callback(phase, info):
        if phase == "start":
            seen.append(store.get(b"k00"))
            store.put(b"from-gc", b"1")

    class Cycle:
        def __init__(self):
            self.me = self

        def __del__(self):
            seen.append(store.contains(b"k01"))

    keep = [(i, i) for i in range(5000)]  # empties the tuple free list: result tuples are fresh objects
    old = gc.get_threshold()
    gc.callbacks.append(callback)
    gc.set_threshold(1)
    faulthandler.dump_traceback_later(60, exit=True)  # a regression deadlocks: end the run instead
    try:
        Cycle()
        before = len(seen)
        assert len(store.scan_prefix(b"k")) == 50
        assert len(seen) > before + 10  # collections ran while the call built its result
    finally:
        faulthandler.cancel_dump_traceback_later()
        gc.set_threshold(*old)
        gc.callbacks.remove(callback)
    assert b"v" in seen and True in seen and len(keep) == 5000
    assert store.get(b"from-gc") == b"1"


def test_a_transaction_released_by_a_collection_gives_the_store_back(store):
    holder = [store.transaction()]
    holder.append(holder)  # only the cycle collector can release it
    holder[0].put(b"staged", b"never")
    del holder
    with pytest.raises(_native.StoreBusyError):
        store.get(b"k")
    gc.collect()
    assert store.get(b"staged") is None
    store.put(b"k", b"v")
