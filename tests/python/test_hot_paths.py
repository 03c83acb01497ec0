"""The fast paths of the core methods: values copied out under the slot lock, the staged bytes a
Transaction keeps until it finishes and its key index over staged writes."""
import os
import random
import sys

import pytest

from orvane_store import _native

from helpers import INTERNAL, user_pairs


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("size", [0, 1, 511, 512, 513, 70_000])
def test_values_of_every_copy_size_read_back(store, size):
    value = os.urandom(size)
    store.put(b"k", value)
    store.put(b"k2", value[::-1])
    assert store.get(b"k") == value
    assert store.scan_prefix(b"k") == [(b"k", value), (b"k2", value[::-1])]
    tx = store.transaction()
    tx.put(b"k1", value)
    assert tx.get(b"k1") == value and tx.get(b"k") == value
    assert tx.scan_prefix(b"k") == [(b"k", value), (b"k1", value), (b"k2", value[::-1])]
    tx.rollback()


def finish_commit(tx):
    tx.commit()


def finish_failed_commit(tx):
    tx.put(INTERNAL + b"reserved", b"v")
    with pytest.raises(_native.ReservedKeyError):
        tx.commit()


@pytest.mark.parametrize("finish", [
    finish_commit,
    lambda tx: tx.commit_with_results(),
    lambda tx: tx.rollback(),
    finish_failed_commit,
    None,  # released unfinished
], ids=["commit", "commit_with_results", "rollback", "failed commit", "released unfinished"])
def test_staged_bytes_are_released_once_the_transaction_finishes(store, finish):
    key, value, gone = os.urandom(20), os.urandom(200), os.urandom(20)
    before = [sys.getrefcount(o) for o in (key, value, gone)]
    tx = store.transaction()
    tx.put(key, value)
    tx.delete(gone)
    assert [sys.getrefcount(o) for o in (key, value, gone)] == [n + 1 for n in before]
    if finish is None:
        del tx
    else:
        finish(tx)
    assert [sys.getrefcount(o) for o in (key, value, gone)] == before


def test_subclass_arguments_are_staged_as_copies(store):
    key, value = BytesSub(b"sub-key"), BytesSub(b"sub-value")
    before = sys.getrefcount(key), sys.getrefcount(value)
    tx = store.transaction()
    tx.put(key, value)
    tx.delete(BytesSub(b"sub-gone"))
    assert (sys.getrefcount(key), sys.getrefcount(value)) == before
    got = tx.get(b"sub-key")
    assert got == b"sub-value" and type(got) is bytes
    assert tx.contains(b"sub-gone") is False
    tx.commit()
    assert store.get(b"sub-key") == b"sub-value"


def test_interleaved_staging_and_reads_match_a_model(store):
    rng = random.Random(7)
    alphabet = [b"", b"a", b"ab", b"abc", b"b", b"\x00", b"\x7f", b"\x80", b"\xff", b"\xff\xff"]

    def key():
        return b"".join(rng.choice(alphabet) for _ in range(rng.randint(1, 3))) or b"k"

    committed = {}
    for _ in range(60):
        k, v = key(), os.urandom(rng.randint(0, 40))
        store.put(k, v)
        committed[k] = v
    model = dict(committed)
    tx = store.transaction()
    for step in range(1500):
        op = rng.random()
        k = key()
        if op < 0.35:
            v = os.urandom(rng.randint(0, 40))
            tx.put(k, v)
            model[k] = v
        elif op < 0.5:
            tx.delete(k)
            model.pop(k, None)
        elif op < 0.7:
            assert tx.get(k) == model.get(k), step
        elif op < 0.85:
            assert tx.contains(k) is (k in model), step
        else:
            prefix = k[: rng.randint(0, len(k))]
            expected = sorted((kk, vv) for kk, vv in model.items() if kk.startswith(prefix))
            assert user_pairs(tx.scan_prefix(prefix)) == expected, step
    tx.commit()
    assert user_pairs(store.scan_prefix(b"")) == sorted(model.items())
