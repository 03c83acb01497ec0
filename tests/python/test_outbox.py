"""Outbox methods of Store and the staged Transaction.emit_event: ids, dicts, paging by transaction id,
acknowledgement, argument and slot rules, and records that do not decode."""

import pytest

from orvane_store import _native

from helpers import raises_exactly, write_store_file
from messaging_helpers import EVENT_PREFIX, event_value, id_key, refusing  # noqa: F401 (fixture)

OrvaneStoreError = _native.OrvaneStoreError
NONCE_TEXT = "outbox nonce must be exactly 16 bytes"


def ids(events):
    return [e["id"] for e in events]


def emit_in_one(store, count):
    """Emits `count` events in one Transaction."""
    with store.transaction() as tx:
        for i in range(count):
            tx.emit_event(b"t", b"%d" % i, i)


def test_text_signatures():
    expected = {
        "outbox_len": "($self)",
        "emit_outbox_event": "($self, topic, payload, created_at_ms)",
        "ack_outbox_event": "($self, tx_id, nonce)",
        "outbox_events_after": "($self, after_tx_id=None, limit=100)",
    }
    for name, sig in expected.items():
        assert getattr(_native.Store, name).__text_signature__ == sig, name
    assert _native.Transaction.emit_event.__text_signature__ == "($self, topic, payload, created_at_ms)"


def test_emitted_event_round_trip(store):
    tx_id, nonce = store.emit_outbox_event(b"orders", b"", -7)
    assert type(tx_id) is int and type(nonce) is bytes and len(nonce) == 16
    [event] = store.outbox_events_after()
    assert list(event) == ["id", "tx_id", "nonce", "topic", "payload", "created_at_ms"]
    assert event == {"id": (tx_id, nonce), "tx_id": tx_id, "nonce": nonce, "topic": b"orders", "payload": b"",
                     "created_at_ms": -7}
    assert store.get(id_key(EVENT_PREFIX, tx_id, nonce)) == event_value(tx_id, nonce, -7, b"orders", b"")
    assert store.outbox_len() == 1


def test_an_empty_topic_is_refused_and_uses_up_a_transaction_id(store):
    first, _ = store.emit_outbox_event(b"t", b"p", 0)
    raises_exactly(OrvaneStoreError, "outbox topic cannot be empty", store.emit_outbox_event, b"", b"p", 0)
    after, _ = store.emit_outbox_event(b"t", b"p", 0)
    assert after == first + 2
    assert store.outbox_len() == 2


def test_staging_indexes_results_and_shared_transaction_id(store):
    tx = store.transaction()
    assert tx.emit_event(b"a", b"1", 1) == 0
    assert tx.put(b"k", b"v") is None
    assert tx.emit_event(b"b", b"2", 2) == 2
    assert tx.request_rpc(b"m", b"3", 3) == 3
    results = tx.commit_with_results()
    assert list(results) == [0, 2, 3]
    for index in (0, 2):
        assert list(results[index]) == ["kind", "tx_id", "nonce"]
        assert results[index]["kind"] == "outbox" and len(results[index]["nonce"]) == 16
    assert results[3]["kind"] == "rpc"
    assert results[0]["tx_id"] == results[2]["tx_id"] == results[3]["tx_id"]
    assert results[0]["nonce"] != results[2]["nonce"]

    events = store.outbox_events_after(None, 0)
    staged = {(results[i]["tx_id"], results[i]["nonce"]) for i in (0, 2)}
    assert ids(events) == sorted(staged, key=lambda id_: id_[1])  # nonce byte order
    assert store.get(b"k") == b"v"


def test_a_failed_commit_leaves_nothing(store):
    tx = store.transaction()
    tx.put(b"k", b"v")
    tx.emit_event(b"t", b"p", 0)
    assert tx.emit_event(b"", b"p", 0) == 2  # staging checks nothing
    tx.emit_event(b"t", b"later", 0)
    raises_exactly(OrvaneStoreError, "outbox topic cannot be empty", tx.commit)
    assert store.get(b"k") is None
    assert store.outbox_len() == 0
    with pytest.raises(_native.TransactionFinishedError):
        tx.emit_event(b"t", b"p", 0)


def test_paging_by_transaction_id(store):
    emit_in_one(store, 1)
    emit_in_one(store, 3)
    emit_in_one(store, 2)
    every = store.outbox_events_after(None, 0)
    t1, t2, t3 = sorted({e["tx_id"] for e in every})
    assert [e["tx_id"] for e in every] == [t1, t2, t2, t2, t3, t3]
    rows = [
        ((), every),
        ((None, 0), every),
        ((None, 3), every[:3]),  # ends inside t2
        ((t2,), every[4:]),  # the rest of t2 is skipped
        ((t1, 2), every[1:3]),
        ((t3, 0), []),
        ((2**64 - 1,), []),
    ]
    for args, want in rows:
        assert store.outbox_events_after(*args) == want, args
    assert store.outbox_events_after(limit=1, after_tx_id=t2) == every[4:5]


def test_default_page_is_one_hundred(store):
    emit_in_one(store, 101)
    assert len(store.outbox_events_after()) == 100
    assert len(store.outbox_events_after(None, 0)) == 101
    assert store.outbox_len() == 101


def test_acknowledge(store):
    tx_id, nonce = store.emit_outbox_event(b"t", b"p", 0)
    store.emit_outbox_event(b"t", b"q", 0)
    assert store.ack_outbox_event(tx_id + 5, nonce) is False
    assert store.ack_outbox_event(tx_id, nonce) is True
    assert store.ack_outbox_event(tx_id, nonce) is False
    assert [e["payload"] for e in store.outbox_events_after()] == [b"q"]
    assert store.outbox_len() == 1


@pytest.mark.parametrize("call, error", [
    (lambda s: s.ack_outbox_event(1, b"x" * 15), (OrvaneStoreError, NONCE_TEXT)),
    (lambda s: s.ack_outbox_event(1, b"x" * 17), (OrvaneStoreError, NONCE_TEXT)),
    (lambda s: s.ack_outbox_event(-1, b"x" * 15), OverflowError),
    (lambda s: s.ack_outbox_event(1, bytearray(16)), TypeError),
    (lambda s: s.outbox_events_after(-1), OverflowError),
    (lambda s: s.outbox_events_after(None, None), TypeError),
    (lambda s: s.emit_outbox_event("t", b"p", 0), TypeError),
    (lambda s: s.emit_outbox_event(b"t", b"p", 2**63), OverflowError),
], ids=["nonce 15", "nonce 17", "negative tx id before the nonce", "bytearray nonce", "negative after",
        "explicit None limit", "str topic", "created_at_ms past i64"])
def test_argument_errors_come_before_the_slot(store, refusing, call, error):
    s, _ = refusing
    if isinstance(error, tuple):
        raises_exactly(*error, call, s)
    else:
        with pytest.raises(error) as info:
            call(s)
        if error is TypeError:
            assert info.value.args[0].startswith("argument '")


@pytest.mark.parametrize("call", [
    lambda s: s.outbox_len(),
    lambda s: s.emit_outbox_event(b"t", b"p", 0),
    lambda s: s.ack_outbox_event(1, b"x" * 16),
    lambda s: s.outbox_events_after(),
], ids=["outbox_len", "emit_outbox_event", "ack_outbox_event", "outbox_events_after"])
def test_refusing_slot(refusing, call):
    s, error = refusing
    raises_exactly(*error, call, s)


def test_an_event_that_does_not_decode(store_path):
    nonce = bytes(range(16))
    good = [(id_key(EVENT_PREFIX, t, nonce), event_value(t, nonce, 0, b"t", b"p")) for t in (3, 9)]
    bad_key = id_key(EVENT_PREFIX, 5, nonce)
    write_store_file(store_path, good + [(bad_key, event_value(5, nonce, 0, b"t", b"p", fmt=2))])
    with _native.Store.open(store_path) as store:
        for args in [(), (4,), (5,), (9,), (2**64 - 1,)]:
            raises_exactly(OrvaneStoreError, "outbox record is corrupt", store.outbox_events_after, *args)
        assert ids(store.outbox_events_after(None, 1)) == [(3, nonce)]  # the page fills before it
        assert store.outbox_len() == 3
        assert store.ack_outbox_event(5, nonce) is True
        assert ids(store.outbox_events_after(4)) == [(9, nonce)]
        assert store.emit_outbox_event(b"t", b"p", 0)[0] > 9  # new ids stay above the stored ones
