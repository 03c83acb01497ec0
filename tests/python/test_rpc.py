"""RPC methods of Store and the staged Transaction.request_rpc: requests, answers, responses, the expiry
pass, paging, argument and slot rules, and records that do not decode."""

import pytest

from orvane_store import _native

from helpers import raises_exactly, write_store_file
from messaging_helpers import REQUEST_PREFIX, id_key, refusing, request_value  # noqa: F401 (fixture)

OrvaneStoreError = _native.OrvaneStoreError
NONCE_TEXT = "RPC nonce must be exactly 16 bytes"
NONCE = bytes(range(16))


def test_text_signatures():
    expected = {
        "submit_rpc_request": "($self, method, payload, created_at_ms, deadline_ms=None)",
        "pending_rpc_requests_after": "($self, after_tx_id=None, limit=100)",
        "respond_rpc": "($self, tx_id, nonce, payload, completed_at_ms, is_error=False)",
        "get_rpc_response": "($self, tx_id, nonce)",
        "ack_rpc_response": "($self, tx_id, nonce)",
        "expire_rpc_requests": "($self, now_ms, limit=100)",
    }
    for name, sig in expected.items():
        assert getattr(_native.Store, name).__text_signature__ == sig, name
    assert _native.Transaction.request_rpc.__text_signature__ == expected["submit_rpc_request"]


def test_request_dicts(store):
    plain = store.submit_rpc_request(b"add", b"1+2", 10)
    timed = store.submit_rpc_request(b"mul", b"", 11, deadline_ms=5)
    first, second = store.pending_rpc_requests_after()
    assert list(first) == ["id", "tx_id", "nonce", "method", "payload", "created_at_ms", "deadline_ms"]
    assert first == {"id": plain, "tx_id": plain[0], "nonce": plain[1], "method": b"add", "payload": b"1+2",
                     "created_at_ms": 10, "deadline_ms": None}
    assert second["id"] == timed and second["deadline_ms"] == 5 and second["payload"] == b""


def test_answer_read_acknowledge(store):
    request = store.submit_rpc_request(b"m", b"p", 0)
    assert store.get_rpc_response(*request) is None
    assert store.ack_rpc_response(*request) is False
    assert store.respond_rpc(*request, b"result", 42) is None
    assert store.pending_rpc_requests_after() == []
    response = store.get_rpc_response(*request)
    assert list(response) == ["request_id", "tx_id", "nonce", "payload", "completed_at_ms", "is_error"]
    assert response == {"request_id": request, "tx_id": request[0], "nonce": request[1], "payload": b"result",
                        "completed_at_ms": 42, "is_error": False}
    raises_exactly(OrvaneStoreError, "RPC response already exists", store.respond_rpc, *request, b"", 0)
    assert store.ack_rpc_response(*request) is True
    assert store.ack_rpc_response(*request) is False
    assert store.get_rpc_response(*request) is None
    raises_exactly(OrvaneStoreError, "RPC request was not found", store.respond_rpc, *request, b"", 0)

    other = store.submit_rpc_request(b"m", b"p", 0)
    store.respond_rpc(*other, b"", 7, is_error=True)
    assert store.get_rpc_response(*other)["is_error"] is True


def test_an_empty_method_is_refused_and_uses_up_a_transaction_id(store):
    first, _ = store.submit_rpc_request(b"m", b"p", 0)
    raises_exactly(OrvaneStoreError, "RPC method cannot be empty", store.submit_rpc_request, b"", b"p", 0)
    assert store.submit_rpc_request(b"m", b"p", 0)[0] == first + 2


def test_staged_requests_share_the_commit_and_page_together(store):
    before = store.submit_rpc_request(b"m", b"before", 0)
    tx = store.transaction()
    assert tx.put(b"k", b"v") is None
    assert tx.request_rpc(b"m", b"a", 1) == 1
    assert tx.request_rpc(b"m", b"b", 2, deadline_ms=None) == 2
    assert tx.emit_event(b"t", b"e", 3) == 3
    results = tx.commit_with_results()
    assert list(results) == [1, 2, 3]
    assert [list(results[i]) for i in (1, 2)] == [["kind", "tx_id", "nonce"]] * 2
    assert results[1]["kind"] == results[2]["kind"] == "rpc"
    tx_id = results[1]["tx_id"]
    assert results[2]["tx_id"] == results[3]["tx_id"] == tx_id > before[0]

    staged = sorted([(tx_id, results[i]["nonce"]) for i in (1, 2)], key=lambda id_: id_[1])
    assert [r["id"] for r in store.pending_rpc_requests_after(before[0])] == staged  # nonce byte order
    assert [r["id"] for r in store.pending_rpc_requests_after(None, 2)] == [before, staged[0]]
    assert store.pending_rpc_requests_after(tx_id) == []  # after= the transaction skips both
    assert [r["id"] for r in store.pending_rpc_requests_after(None, 0)] == [before] + staged


def test_a_failed_commit_leaves_nothing(store):
    tx = store.transaction()
    tx.put(b"k", b"v")
    tx.request_rpc(b"m", b"p", 0)
    tx.emit_event(b"t", b"p", 0)
    tx.request_rpc(b"", b"p", 0)
    raises_exactly(OrvaneStoreError, "RPC method cannot be empty", tx.commit_with_results)
    assert store.get(b"k") is None
    assert store.pending_rpc_requests_after() == [] and store.outbox_len() == 0


def test_expiry(store):
    due_later = store.submit_rpc_request(b"m", b"", 0, 50)
    never = store.submit_rpc_request(b"m", b"", 0)
    due = [store.submit_rpc_request(b"m", b"", 0, d) for d in (10, 5, 10)]
    assert store.expire_rpc_requests(10, 0) == {"scanned": 5, "expired": 0}
    report = store.expire_rpc_requests(10, 2)
    assert list(report) == ["scanned", "expired"] and report == {"scanned": 5, "expired": 2}
    assert [store.get_rpc_response(*r) is not None for r in due] == [True, True, False]  # smallest keys first
    assert store.get_rpc_response(*due[0]) == {
        "request_id": due[0], "tx_id": due[0][0], "nonce": due[0][1], "payload": b"deadline exceeded",
        "completed_at_ms": 10, "is_error": True}
    assert store.expire_rpc_requests(9) == {"scanned": 3, "expired": 0}
    assert store.expire_rpc_requests(2**63 - 1) == {"scanned": 3, "expired": 2}
    assert [r["id"] for r in store.pending_rpc_requests_after()] == [never]
    assert store.get_rpc_response(*due_later)["completed_at_ms"] == 2**63 - 1


def test_expiry_answers_at_most_one_hundred_by_default(store):
    with store.transaction() as tx:
        for i in range(101):
            tx.request_rpc(b"m", b"", 0, 1)
    assert store.expire_rpc_requests(1) == {"scanned": 101, "expired": 100}
    assert len(store.pending_rpc_requests_after()) == 1


def test_an_expiry_that_fails_part_way_keeps_its_answers(store_path):
    pairs = [(id_key(REQUEST_PREFIX, t, NONCE), request_value(t, NONCE, 0, b"m", b"", deadline_ms=1))
             for t in (3, 7, 9)]
    pairs[1] = (pairs[1][0], request_value(7, NONCE, 0, b"m", b"", deadline_ms=1, flag=2))
    write_store_file(store_path, pairs)
    with _native.Store.open(store_path) as store:
        raises_exactly(OrvaneStoreError, "RPC record is corrupt", store.pending_rpc_requests_after, 8)
        assert [r["tx_id"] for r in store.pending_rpc_requests_after(None, 1)] == [3]
        raises_exactly(OrvaneStoreError, "RPC record is corrupt", store.expire_rpc_requests, 1)
        assert store.get_rpc_response(3, NONCE)["is_error"] is True  # answered before the failure
        assert store.get_rpc_response(9, NONCE) is None
        store.respond_rpc(7, NONCE, b"", 0)  # responding never decodes the request
        assert store.expire_rpc_requests(1) == {"scanned": 1, "expired": 1}


def test_conversions_come_before_the_nonce_check(store):
    with pytest.raises(TypeError, match="^argument 'is_error'"):
        store.respond_rpc(1, b"x" * 15, b"", 0, "yes")
    with pytest.raises(TypeError, match="^argument 'is_error'"):
        store.respond_rpc(1, NONCE, b"", 0, 1)  # an int is not a bool
    raises_exactly(OrvaneStoreError, NONCE_TEXT, store.respond_rpc, 1, b"x" * 15, b"", 0, True)


ID_CALLS = {
    "respond_rpc": lambda s, nonce: s.respond_rpc(1, nonce, b"", 0),
    "get_rpc_response": lambda s, nonce: s.get_rpc_response(1, nonce),
    "ack_rpc_response": lambda s, nonce: s.ack_rpc_response(1, nonce),
}


@pytest.mark.parametrize("name", list(ID_CALLS))
def test_nonce_length_wins_over_the_slot(refusing, name):
    s, error = refusing
    for nonce in (b"x" * 15, b"x" * 17):
        raises_exactly(OrvaneStoreError, NONCE_TEXT, ID_CALLS[name], s, nonce)
    raises_exactly(*error, ID_CALLS[name], s, NONCE)


@pytest.mark.parametrize("call", [
    lambda s: s.submit_rpc_request(b"m", b"p", 0),
    lambda s: s.pending_rpc_requests_after(),
    lambda s: s.expire_rpc_requests(0),
], ids=["submit_rpc_request", "pending_rpc_requests_after", "expire_rpc_requests"])
def test_refusing_slot(refusing, call):
    s, error = refusing
    raises_exactly(*error, call, s)


@pytest.mark.parametrize("call, error", [
    (lambda s: s.pending_rpc_requests_after(-1), OverflowError),
    (lambda s: s.pending_rpc_requests_after(None, None), TypeError),
    (lambda s: s.submit_rpc_request(b"m", b"p", 0, "soon"), TypeError),
    (lambda s: s.expire_rpc_requests(2**63), OverflowError),
    (lambda s: s.get_rpc_response(1, bytearray(16)), TypeError),
], ids=["negative after", "explicit None limit", "str deadline", "now past i64", "bytearray nonce"])
def test_argument_errors(refusing, call, error):
    with pytest.raises(error):
        call(refusing[0])


def test_staging_converts_and_checks_nothing_else(store):
    tx = store.transaction()
    with pytest.raises(TypeError, match="^argument 'deadline_ms'"):
        tx.request_rpc(b"m", b"p", 0, "later")
    with pytest.raises(OverflowError):
        tx.request_rpc(b"m", b"p", 2**63)
    assert tx.request_rpc(b"", b"p", 0) == 0
    tx.rollback()
    with pytest.raises(TypeError, match="^argument 'method'"):
        tx.request_rpc("m", b"p", 0)  # conversions come before the finished check
    with pytest.raises(_native.TransactionFinishedError):
        tx.request_rpc(b"m", b"p", 0)
