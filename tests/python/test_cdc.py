"""Change-feed methods of Store: change dicts, paging by transaction id, whole transactions, pruning, and
records that do not decode."""

import hashlib

import pytest

from orvane_store import _native

from helpers import raises_exactly, write_store_file
from messaging_helpers import CHANGE_PREFIX, EVENT_PREFIX, refusing  # noqa: F401 (fixture)

OrvaneStoreError = _native.OrvaneStoreError
CORRUPT = "CDC record is corrupt or unsupported"


def positions(changes):
    return [(c["tx_id"], c["sequence"]) for c in changes]


def commit_puts(store, count):
    """Commits `count` puts in one Transaction; gives its transaction id."""
    with store.transaction() as tx:
        for i in range(count):
            tx.put(b"k%d" % i, b"v%d" % i)
    return store.changes_after(None, 2**64 - 1)[-1]["tx_id"]


def test_text_signatures():
    expected = {
        "changes_after": "($self, after_tx_id=None, limit=100)",
        "prune_changes_through": "($self, tx_id, limit=100)",
        "changes_for_transaction": "($self, tx_id)",
    }
    for name, sig in expected.items():
        assert getattr(_native.Store, name).__text_signature__ == sig, name


def test_change_dicts(store):
    store.put(b"k", b"value")
    store.delete(b"k")
    tx_id, nonce = store.emit_outbox_event(b"t", b"p", 0)
    put, delete, internal = store.changes_after()
    assert list(put) == ["tx_id", "sequence", "kind", "key", "value_len", "value_sha256"]
    assert put == {"tx_id": put["tx_id"], "sequence": 0, "kind": "put", "key": b"k", "value_len": 5,
                   "value_sha256": hashlib.sha256(b"value").digest()}
    assert delete == {"tx_id": put["tx_id"] + 1, "sequence": 0, "kind": "delete", "key": b"k", "value_len": None,
                      "value_sha256": None}
    key = EVENT_PREFIX + tx_id.to_bytes(8, "big") + nonce
    assert (internal["tx_id"], internal["key"]) == (tx_id, key)
    assert internal["value_sha256"] == hashlib.sha256(store.get(key)).digest()


def test_paging_by_transaction_id(store):
    five = commit_puts(store, 5)
    one = commit_puts(store, 1)
    every = store.changes_after(None, 100)
    assert positions(every) == [(five, s) for s in range(5)] + [(one, 0)]
    rows = [
        ((None, 0), []),
        ((None, 2), every[:2]),  # ends inside the five-put transaction
        ((five,), every[5:]),  # after= that transaction skips its sequences 2 to 4
        ((one,), []),
        ((2**64 - 1, 5), []),
    ]
    for args, want in rows:
        assert store.changes_after(*args) == want, args
    assert store.changes_for_transaction(five) == every[:5]
    assert store.changes_for_transaction(one + 100) == []


def test_default_page_is_one_hundred(store):
    commit_puts(store, 150)
    assert len(store.changes_after()) == 100


def test_prune(store):
    t = commit_puts(store, 5)
    assert store.prune_changes_through(t - 1) == 0
    assert store.prune_changes_through(t, 0) == 0
    assert store.prune_changes_through(t, 3) == 3
    assert positions(store.changes_after()) == [(t, 3), (t, 4)]
    assert store.prune_changes_through(t, 3) == 2
    assert store.changes_after() == []  # a prune records nothing of its own
    store.put(b"after", b"v")
    [change] = store.changes_after()
    assert change["tx_id"] == t + 3  # only the two prunes that deleted something took ids


def test_records_that_do_not_decode(store_path):
    change = lambda tx_id: CHANGE_PREFIX + tx_id.to_bytes(8, "big") + bytes(4)
    write_store_file(store_path, [(change(1), b"\x02")])
    with _native.Store.open(store_path) as store:
        assert store.changes_after(None, 0) == []  # nothing is read
        for args in [(), (1,), (2**64 - 1,)]:
            raises_exactly(OrvaneStoreError, CORRUPT, store.changes_after, *args)
        raises_exactly(OrvaneStoreError, CORRUPT, store.changes_for_transaction, 1)
        raises_exactly(OrvaneStoreError, CORRUPT, store.prune_changes_through, 5)
        assert store.prune_changes_through(5, 0) == 0


@pytest.mark.parametrize("call, error", [
    (lambda s: s.changes_after(-1), OverflowError),
    (lambda s: s.changes_after(None, 2**64), OverflowError),
    (lambda s: s.changes_after("1"), TypeError),
    (lambda s: s.prune_changes_through(None), TypeError),
    (lambda s: s.changes_for_transaction(-1), OverflowError),
], ids=["negative after", "limit past u64", "str after", "None tx id", "negative tx id"])
def test_argument_errors_come_before_the_slot(refusing, call, error):
    with pytest.raises(error) as info:
        call(refusing[0])
    if error is TypeError:
        assert info.value.args[0].startswith("argument '")


@pytest.mark.parametrize("call", [
    lambda s: s.changes_after(),
    lambda s: s.prune_changes_through(1),
    lambda s: s.changes_for_transaction(1),
], ids=["changes_after", "prune_changes_through", "changes_for_transaction"])
def test_refusing_slot(refusing, call):
    s, error = refusing
    raises_exactly(*error, call, s)
