"""The Python Transaction: staging, reads of staged writes, commit and its results, rollback and the
lifetime of the engine store it borrows."""
import os

import pytest

from orvane_store import _native

from helpers import INTERNAL, user_pairs

FINISHED = "transaction is finished"


def test_reads_see_the_newest_staged_write(store):
    store.put(b"k", b"committed")
    tx = store.transaction()
    assert tx.get(b"k") == b"committed" and tx.contains(b"k")
    tx.put(b"k", b"staged")
    assert tx.get(b"k") == b"staged" and tx.contains(b"k") is True
    tx.delete(b"k")
    assert tx.get(b"k") is None and tx.contains(b"k") is False
    tx.put(b"k", b"again")
    assert tx.get(b"k") == b"again"
    tx.put(b"empty", b"")
    assert tx.get(b"empty") == b"" and tx.contains(b"empty")
    assert tx.get(b"absent") is None and not tx.contains(b"absent")
    tx.rollback()
    assert store.get(b"k") == b"committed"


def test_scan_merges_staged_writes_without_writing(store, store_path):
    store.put(b"a", b"1")
    store.put(b"b", b"2")
    store.put(b"z", b"9")
    size = os.path.getsize(store_path)
    tx = store.transaction()
    assert tx.put(b"b", b"3") is None
    tx.put(b"c", b"4")
    assert tx.delete(b"a") is None
    tx.delete(b"never")
    tx.put(b"\x80", b"high")
    everything = tx.scan_prefix(b"")
    assert user_pairs(everything) == [(b"b", b"3"), (b"c", b"4"), (b"z", b"9"), (b"\x80", b"high")]
    assert any(k.startswith(INTERNAL) for k, _ in everything)  # internal records are listed too
    assert tx.scan_prefix(b"b") == [(b"b", b"3")]
    assert tx.scan_prefix(b"a") == []
    assert os.path.getsize(store_path) == size
    tx.commit()
    assert user_pairs(store.scan_prefix(b"")) == [(b"b", b"3"), (b"c", b"4"), (b"z", b"9"), (b"\x80", b"high")]


def test_commit_applies_all_and_persists(store_path):
    store = _native.Store.open(store_path)
    tx = store.transaction()
    tx.put(b"a", b"1")
    tx.put(b"b", b"2")
    tx.delete(b"a")
    assert tx.commit() is None
    store.close()
    report = _native.Store.verify(store_path)
    assert report.committed_transactions == 1
    with _native.Store.open(store_path) as again:
        assert again.get(b"a") is None and again.get(b"b") == b"2"


def test_empty_commits(store, store_path):
    store.transaction().commit()
    assert store.transaction().commit_with_results() == {}
    tx = store.transaction()
    tx.put(b"k", b"v")
    tx.delete(b"x")
    assert tx.commit_with_results() == {}  # core writes have no result
    store.close()
    assert _native.Store.verify(store_path).committed_transactions == 3


@pytest.mark.parametrize("stage", [
    lambda tx: tx.put(INTERNAL + b"x", b"v"),
    lambda tx: tx.delete(INTERNAL + b"x"),
])
def test_reserved_keys_are_accepted_when_staged_and_refused_at_commit(store, stage):
    store.put(b"keep", b"old")
    tx = store.transaction()
    tx.put(b"keep", b"new")
    assert stage(tx) is None
    tx.put(b"after", b"x")
    with pytest.raises(_native.ReservedKeyError) as info:
        tx.commit()
    assert info.value.args == ("keys beginning with the Orvane Store internal namespace are reserved",)
    assert store.get(b"keep") == b"old" and store.get(b"after") is None  # nothing of it applied
    with pytest.raises(_native.TransactionFinishedError, match=f"^{FINISHED}$"):
        tx.commit()
    store.put(b"k", b"v")  # the store is usable again


def test_a_failed_engine_commit_keeps_the_typed_class(tmp_path):
    store = _native.Store.open(str(tmp_path / "s"), namespace_max_bytes=200)
    tx = store.transaction()
    tx.put(b"k", b"x" * 201)
    with pytest.raises(_native.NamespaceQuotaError):
        tx.commit_with_results()
    assert store.get(b"k") is None
    with store.transaction() as tx:
        tx.put(b"k", b"fits")
    assert store.get(b"k") == b"fits"
    store.close()


FINISHED_CALLS = [
    ("get", lambda tx: tx.get(b"k")),
    ("contains", lambda tx: tx.contains(b"k")),
    ("scan_prefix", lambda tx: tx.scan_prefix(b"")),
    ("put", lambda tx: tx.put(b"k", b"v")),
    ("delete", lambda tx: tx.delete(b"k")),
    ("commit", lambda tx: tx.commit()),
    ("commit_with_results", lambda tx: tx.commit_with_results()),
    ("rollback", lambda tx: tx.rollback()),
]


@pytest.mark.parametrize("finish", ["commit", "rollback", "commit_with_results"])
@pytest.mark.parametrize("call", [c[1] for c in FINISHED_CALLS], ids=[c[0] for c in FINISHED_CALLS])
def test_a_finished_transaction_refuses_everything(store, finish, call):
    tx = store.transaction()
    getattr(tx, finish)()
    with pytest.raises(_native.TransactionFinishedError) as info:
        call(tx)
    assert info.value.args == (FINISHED,)
    with pytest.raises(TypeError, match="^argument 'key'"):
        tx.get("k")  # conversion errors come first
    assert tx.__enter__() is tx
    assert tx.__exit__(None, None, None) is False


def test_store_is_busy_while_a_transaction_is_active(store):
    tx = store.transaction()
    with pytest.raises(_native.StoreBusyError, match="^store is exclusively borrowed by an active transaction$"):
        store.get(b"k")
    with pytest.raises(_native.StoreBusyError, match="^a transaction is already active$"):
        store.transaction()
    with pytest.raises(_native.StoreBusyError, match="^cannot close store while a transaction is active$"):
        store.close()
    tx.rollback()
    assert store.get(b"k") is None
    store.transaction().rollback()


def test_context_manager(store):
    with store.transaction() as tx:
        tx.put(b"a", b"1")
    assert store.get(b"a") == b"1"

    with pytest.raises(KeyError):
        with store.transaction() as tx:
            tx.put(b"b", b"2")
            raise KeyError("body")
    assert store.get(b"b") is None

    with store.transaction() as tx:
        tx.put(b"c", b"3")
        tx.rollback()
    assert store.get(b"c") is None

    with store.transaction() as tx:
        tx.put(b"d", b"4")
        tx.commit()
    assert store.get(b"d") == b"4"

    with pytest.raises(_native.ReservedKeyError):  # a failed commit is raised from __exit__
        with store.transaction() as tx:
            tx.put(INTERNAL, b"")
    store.put(b"e", b"5")


def test_releasing_an_unfinished_transaction_gives_the_store_back(store):
    tx = store.transaction()
    tx.put(b"k", b"v")
    del tx
    assert store.get(b"k") is None
    store.transaction().put(b"k", b"dropped at once")
    assert store.get(b"k") is None


def test_the_transaction_outlives_its_store_object(store_path):
    store = _native.Store.open(store_path)
    tx = store.transaction()
    del store
    tx.put(b"k", b"v")
    assert tx.get(b"k") == b"v"
    tx.commit()
    with pytest.raises(_native.AlreadyOpenError):  # the slot keeps the engine store open
        _native.Store.open(store_path)
    del tx
    with _native.Store.open(store_path) as again:
        assert again.get(b"k") == b"v"


def test_staging_indexes_count_every_kind(store):
    tx = store.transaction()
    if not hasattr(tx, "put_object"):
        tx.rollback()
        pytest.skip("object staging is not built")
    assert tx.put(b"k", b"v") is None
    assert tx.put_object(b"content") == 1
    tx.delete(b"gone")
    assert tx.unlink_object(b"ns", b"missing") == 3
    results = tx.commit_with_results()
    assert list(results) == [1, 3]
    assert results[1]["kind"] == "object" and len(results[1]["id"]) == 32
    assert results[3] == {"kind": "object_unlink", "removed": False}
    assert store.get(b"k") == b"v"


def test_a_failing_domain_operation_abandons_the_whole_commit(store):
    tx = store.transaction()
    if not hasattr(tx, "link_object"):
        tx.rollback()
        pytest.skip("object staging is not built")
    tx.put(b"k", b"v")
    tx.link_object(b"ns", b"name", b"\x00" * 32)
    with pytest.raises(_native.OrvaneStoreError) as info:
        tx.commit_with_results()
    assert type(info.value) is _native.OrvaneStoreError
    assert info.value.args == ("object does not exist",)
    assert store.get(b"k") is None
    with pytest.raises(_native.TransactionFinishedError):
        tx.put(b"k", b"v")


class Bytes(bytes):
    pass


def test_a_long_staging_list_keeps_reads_order_and_indexes(store):
    """Thousands of staged writes with reads in between, a domain operation deep in the list and a
    bytes subclass: reads, indexes and the committed content follow staging order."""
    store.put(b"k0000", b"committed")
    model = {b"k0000": b"committed"}
    tx = store.transaction()
    for i in range(3000):
        key = b"k%04d" % (i % 700)
        if i == 1800:
            assert tx.push_queue(b"q", b"deep") == i
        elif i == 1801:
            tx.put(Bytes(key), Bytes(b"subclass"))
            model[key] = b"subclass"
        elif i % 7 == 0:
            tx.delete(key)
            model.pop(key, None)
        else:
            tx.put(key, b"v%d" % i)
            model[key] = b"v%d" % i
        if i in (500, 1500, 2999):
            assert tx.scan_prefix(b"k") == sorted(model.items())
            probe = b"k%04d" % (i % 700)
            assert tx.get(probe) == model.get(probe) and tx.contains(probe) == (probe in model)
    assert tx.commit_with_results() == {1800: {"kind": "queue", "id": 1}}
    assert store.scan_prefix(b"k") == sorted(model.items())


@pytest.mark.parametrize("first, second, error, text", [
    ("reserved", "bad_queue", _native.ReservedKeyError,
     "keys beginning with the Orvane Store internal namespace are reserved"),
    ("bad_queue", "reserved", _native.OrvaneStoreError, "queue/stream/topic name cannot be empty"),
])
def test_the_first_failure_deep_in_a_long_staging_list_is_raised(store, first, second, error, text):
    failing = {
        "reserved": lambda tx: tx.delete(INTERNAL + b"x"),
        "bad_queue": lambda tx: tx.push_queue(b"", b"p"),
    }
    store.put(b"k0", b"old")
    tx = store.transaction()
    for i in range(3000):
        if i in (1700, 2600):
            failing[first if i == 1700 else second](tx)
        else:
            tx.put(b"k%d" % i, b"new")
    with pytest.raises(error) as info:
        tx.commit()
    assert type(info.value) is error and info.value.args == (text,)
    assert store.get(b"k0") == b"old" and store.get(b"k1") is None
    assert store.push_queue(b"q", b"x") == 1  # nothing of the transaction was consumed


def test_a_bulk_load_commits_what_was_staged_after_the_callers_let_go(store_path):
    """The staged bytes are the transaction's: objects the caller dropped right after staging (their
    memory then churned by new objects of the same sizes), subclass copies among them, commit as staged,
    through a load large enough to lay its entry memory in at once, and come back on reopen."""
    store = _native.Store.open(store_path)
    tx = store.transaction()
    expected = {}
    for i in range(20000):
        key, value = b"bulk%06d" % i, bytes([i % 251]) * (100 + i % 7)
        tx.put(Bytes(key) if i % 1000 == 0 else key, Bytes(value) if i % 999 == 0 else value)
        expected[key] = bytes([i % 251]) * (100 + i % 7)
        del key, value
    churn = [bytes([255]) * (100 + i % 7) for i in range(20000)]
    tx.commit()
    del churn
    assert dict(store.scan_prefix(b"bulk")) == expected
    store.close()
    store = _native.Store.open(store_path)
    assert dict(store.scan_prefix(b"bulk")) == expected
    store.close()
