"""Queue pushes, stream appends and topic publishes staged by a Transaction: staging indexes, results at
commit, all-or-nothing commits, and argument rules."""

import pytest

from orvane_store import _native

from helpers import raises_exactly

OrvaneStoreError = _native.OrvaneStoreError


def test_text_signatures():
    expected = {
        "push_queue": "($self, queue, payload, *, available_at_ms=0, priority=0)",
        "append_stream": "($self, stream, payload)",
        "publish_topic": "($self, topic, payload)",
    }
    for name, sig in expected.items():
        assert getattr(_native.Transaction, name).__text_signature__ == sig


def test_staging_indexes_count_every_kind_and_results_follow_them(store):
    store.push_queue(b"q", b"committed")  # the transaction continues the committed counter
    with store.transaction() as tx:
        assert tx.push_queue(b"q", b"a", priority=1) == 0
        assert tx.put(b"k", b"v") is None
        assert tx.append_stream(b"s", b"e0") == 2
        assert tx.publish_topic(b"s", b"e1") == 3
        assert tx.push_queue(b"new", b"b", available_at_ms=-5) == 4
        assert tx.emit_event(b"t", b"ev", 1) == 5
        results = tx.commit_with_results()
    assert list(results) == [0, 2, 3, 4, 5]
    assert results[0] == {"kind": "queue", "id": 2}
    assert results[2] == {"kind": "stream", "offset": 0}
    assert results[3] == {"kind": "topic", "offset": 1}
    assert results[4] == {"kind": "queue", "id": 1}
    assert [list(r) for r in results.values()][:4] == [["kind", "id"], ["kind", "offset"], ["kind", "offset"],
                                                       ["kind", "id"]]
    assert store.read_topic(b"s") == [(0, b"e0"), (1, b"e1")]
    assert store.claim_queue(b"q", 0, 10)["id"] == 2  # priority 1 beats the committed message
    assert store.get(b"k") == b"v"


@pytest.mark.parametrize("bad, text", [
    (lambda tx: tx.push_queue(b"", b"p"), "queue/stream/topic name cannot be empty"),
    (lambda tx: tx.append_stream(b"", b"p"), "queue/stream/topic name cannot be empty"),
    (lambda tx: tx.publish_topic(b"", b"p"), "queue/stream/topic name cannot be empty"),
])
def test_a_failing_operation_commits_nothing_of_the_transaction(store, bad, text):
    tx = store.transaction()
    tx.push_queue(b"q", b"a")
    tx.append_stream(b"s", b"e")
    tx.put(b"k", b"v")
    bad(tx)  # accepted at staging
    tx.push_queue(b"q", b"after")
    raises_exactly(OrvaneStoreError, text, tx.commit)
    assert store.queue_stats(b"q")["total"] == 0
    assert store.stream_tail_offset(b"s") is None
    assert store.get(b"k") is None
    # Nothing was consumed: the counters start where they would have.
    assert store.push_queue(b"q", b"x") == 1
    assert store.append_stream(b"s", b"x") == 0


def test_argument_rules(store):
    tx = store.transaction()
    with pytest.raises(TypeError):
        tx.push_queue(b"q", b"p", 0)  # available_at_ms is keyword-only
    with pytest.raises(TypeError):
        tx.push_queue(b"q", b"p", priority=None)
    with pytest.raises(OverflowError):
        tx.push_queue(b"q", b"p", priority=2**31)
    with pytest.raises(TypeError, match="argument 'stream'"):
        tx.append_stream("s", b"p")
    with pytest.raises(TypeError, match="argument 'payload'"):
        tx.publish_topic(b"t", bytearray(b"p"))
    assert tx.push_queue(b"q", b"p") == 0  # none of the refused calls staged anything
    tx.rollback()
    for stage in (lambda: tx.push_queue(b"q", b"p"), lambda: tx.append_stream(b"s", b"p"),
                  lambda: tx.publish_topic(b"t", b"p")):
        raises_exactly(_native.TransactionFinishedError, "transaction is finished", stage)
    with pytest.raises(TypeError):  # conversion comes before the finished check
        tx.push_queue("q", b"p")
