"""Job methods of Store and Transaction: result shapes, argument conversion and the order of checks,
the answers for missing jobs and stale leases, and job staging inside a Python transaction."""

import pytest

from orvane_store import _native

from helpers import raises_exactly

Store = _native.Store
OrvaneStoreError = _native.OrvaneStoreError
JOB_PREFIX = b"\xffmlx:job:data:"

JOB_KEYS = ["id", "state", "handler", "payload", "available_at_ms", "deadline_ms", "priority", "attempts",
            "max_attempts", "retry_backoff_ms", "lease_until_ms", "lease_generation", "idempotency_key"]
OPTIONS = ("*, available_at_ms=0, deadline_ms=None, priority=0, max_attempts=3, retry_backoff_ms=1000, "
           "idempotency_key=None)")
MISSING = b"\x07" * 16


def submitted(store, **options):
    """A job submitted at time 5 with `options`, claimed or not, as its dict."""
    return store.get_job(store.submit_job(b"h", b"p", 5, **options))


# ---- signatures and shapes ---------------------------------------------------------------------


@pytest.mark.parametrize("owner, name, signature", [
    (Store, "submit_job", "($self, handler, payload, now_ms, " + OPTIONS),
    (Store, "get_job", "($self, id)"),
    (Store, "claim_job", "($self, now_ms, lease_duration_ms, *, handlers=...)"),
    (Store, "heartbeat_job", "($self, id, lease_generation, now_ms, lease_duration_ms)"),
    (Store, "complete_job", "($self, id, lease_generation, now_ms)"),
    (Store, "fail_job", "($self, id, lease_generation, now_ms, detail)"),
    (Store, "release_job", "($self, id, lease_generation, now_ms)"),
    (Store, "release_expired_jobs", "($self, now_ms)"),
    (Store, "retry_job", "($self, id, now_ms)"),
    (Store, "cancel_job", "($self, id, now_ms)"),
    (Store, "list_jobs", "($self)"),
    (Store, "job_stats", "($self)"),
    (Store, "job_history", "($self, id)"),
    (_native.Transaction, "enqueue_job", "($self, handler, payload, now_ms, " + OPTIONS),
])
def test_text_signatures(owner, name, signature):
    method = getattr(owner, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ is None


def test_defaults_and_the_shapes_of_job_history_and_stats(store):
    assert store.list_jobs() == []
    stats = store.job_stats()
    assert list(stats.items()) == [(k, 0) for k in ("total", "ready", "leased", "completed", "dead", "cancelled")]

    job_id = store.submit_job(b"h", b"p", 5)
    assert type(job_id) is bytes and len(job_id) == 16
    job = store.get_job(job_id)
    assert list(job) == JOB_KEYS
    assert job == {"id": job_id, "state": "ready", "handler": b"h", "payload": b"p", "available_at_ms": 0,
                   "deadline_ms": None, "priority": 0, "attempts": 0, "max_attempts": 3, "retry_backoff_ms": 1000,
                   "lease_until_ms": 0, "lease_generation": 0, "idempotency_key": None}
    assert store.job_history(job_id) == [(0, 5, "submitted", b"")]
    assert store.job_history(MISSING) == []
    assert store.get_job(MISSING) is None
    assert store.list_jobs() == [job]
    assert store.job_stats()["ready"] == store.job_stats()["total"] == 1


def test_extreme_values_round_trip(store):
    job = submitted(store, available_at_ms=-2**63, deadline_ms=2**63 - 1, priority=-2**31, max_attempts=2**32 - 1,
                    retry_backoff_ms=2**64 - 1, idempotency_key=b"")
    assert (job["available_at_ms"], job["deadline_ms"], job["priority"]) == (-2**63, 2**63 - 1, -2**31)
    assert (job["max_attempts"], job["retry_backoff_ms"], job["idempotency_key"]) == (2**32 - 1, 2**64 - 1, b"")
    # The smallest deadline is how "no deadline" is stored.
    assert submitted(store, deadline_ms=-2**63)["deadline_ms"] is None


def test_a_lifecycle_and_its_history(store):
    job_id = store.submit_job(b"h", b"p", 5, max_attempts=2, retry_backoff_ms=0, priority=1)
    claimed = store.claim_job(10, 100, handlers=[b"h"])
    assert claimed["id"] == job_id and claimed["state"] == "leased"
    assert (claimed["attempts"], claimed["lease_generation"], claimed["lease_until_ms"]) == (1, 1, 110)
    assert store.heartbeat_job(job_id, 1, 20, 500) is True
    assert store.get_job(job_id)["lease_until_ms"] == 520
    assert store.fail_job(job_id, 1, 30, b"boom") == "ready"
    assert store.claim_job(40, 10)["lease_generation"] == 2
    assert store.fail_job(job_id, 2, 50, b"again") == "dead"
    assert store.retry_job(job_id, 60)["state"] == "ready"
    assert store.claim_job(70, 10)["lease_generation"] == 3
    assert store.release_job(job_id, 3, 80) is True
    assert store.cancel_job(job_id, 90) is True
    assert store.job_history(job_id) == [
        (0, 5, "submitted", b""), (1, 10, "claimed", b""), (2, 30, "retry_scheduled", b"boom"),
        (3, 40, "claimed", b""), (4, 50, "dead", b"again"), (5, 60, "retry_scheduled", b"manual retry"),
        (6, 70, "claimed", b""), (7, 80, "retry_scheduled", b"released"), (8, 90, "cancelled", b"")]
    assert store.job_stats() == {"total": 1, "ready": 0, "leased": 0, "completed": 0, "dead": 0, "cancelled": 1}


def test_sweep_counts_and_claims_dead_letter(store):
    expired = store.submit_job(b"a", b"", 0, max_attempts=1)
    late = store.submit_job(b"b", b"", 0, deadline_ms=5)
    assert store.claim_job(0, 10, handlers=[b"a"])["id"] == expired
    assert store.release_expired_jobs(9) == 0
    assert store.release_expired_jobs(10) == 1
    assert store.get_job(expired)["state"] == "dead"
    assert store.claim_job(5, 10, handlers=[bytearray(b"b")]) is None
    assert store.job_history(late)[-1] == (1, 5, "dead", b"deadline exceeded")


# ---- answers for missing jobs and stale leases -------------------------------------------------


def test_missing_jobs_and_stale_leases(store):
    assert store.heartbeat_job(MISSING, 1, 0, 10) is False
    assert store.release_job(MISSING, 1, 0) is False
    assert store.cancel_job(MISSING, 0) is False
    assert store.retry_job(MISSING, 0) is None
    for method in (store.complete_job, lambda *a: store.fail_job(*a, b"d")):
        raises_exactly(OrvaneStoreError, "job was not found", method, MISSING, 1, 0)

    job_id = store.submit_job(b"h", b"", 0)
    raises_exactly(OrvaneStoreError, "job is not currently leased", store.complete_job, job_id, 0, 0)
    store.claim_job(0, 10)
    store.claim_job(10, 10)  # takes the ended lease over: generation 2
    raises_exactly(OrvaneStoreError, "job lease generation mismatch: expected 2, provided 1",
                   store.complete_job, job_id, 1, 11)
    assert store.heartbeat_job(job_id, 1, 11, 2**63) is False  # the duration is not looked at
    raises_exactly(OrvaneStoreError, "time value overflowed", store.heartbeat_job, job_id, 2, 11, 2**63)
    assert store.retry_job(job_id, 0) is None
    store.cancel_job(job_id, 12)
    raises_exactly(OrvaneStoreError, "job is not currently leased", store.complete_job, job_id, 2, 13)


def test_a_revived_job_refuses_the_worker_whose_lease_it_died_under(store):
    job_id = store.submit_job(b"h", b"", 0, max_attempts=1)
    assert store.claim_job(0, 10)["lease_generation"] == 1  # worker A, which keeps running
    assert store.release_expired_jobs(10) == 1
    assert store.get_job(job_id)["state"] == "dead"
    revived = store.retry_job(job_id, 11)
    assert (revived["state"], revived["attempts"], revived["lease_generation"]) == ("ready", 0, 1)
    b = store.claim_job(12, 100)  # worker B
    assert (b["id"], b["attempts"], b["lease_generation"]) == (job_id, 1, 2)

    mismatch = "job lease generation mismatch: expected 2, provided 1"
    assert store.heartbeat_job(job_id, 1, 13, 500) is False
    raises_exactly(OrvaneStoreError, mismatch, store.fail_job, job_id, 1, 13, b"a failed")
    assert store.release_job(job_id, 1, 13) is False
    raises_exactly(OrvaneStoreError, mismatch, store.complete_job, job_id, 1, 13)
    assert store.get_job(job_id) == b
    assert store.complete_job(job_id, 2, 14) is None
    assert store.get_job(job_id)["state"] == "completed"
    assert [kind for _, _, kind, _ in store.job_history(job_id)] == [
        "submitted", "claimed", "dead", "retry_scheduled", "claimed", "completed"]


def test_idempotency_keys_of_every_byte_sequence_kind(store):
    first = store.submit_job(b"h", b"p", 0, idempotency_key=b"key")
    for same in (bytearray(b"key"), list(b"key"), (107, 101, 121)):
        assert store.submit_job(b"other", b"x", 1, idempotency_key=same) == first
    assert store.submit_job(b"h", b"p", 0, idempotency_key=b"ke") != first
    assert store.job_stats()["total"] == 2


# ---- conversions and the order of checks -------------------------------------------------------


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"handler": bytearray(b"h")}, TypeError, "argument 'handler': 'bytearray' object is not an instance of 'bytes'"),
    ({"payload": None}, TypeError, "argument 'payload': 'None' is not an instance of 'bytes'"),
    ({"max_attempts": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"max_attempts": 2**32}, OverflowError, "out of range integral type conversion attempted"),
    ({"priority": 2**31}, OverflowError, "out of range integral type conversion attempted"),
    ({"idempotency_key": "k"}, TypeError, "argument 'idempotency_key': Can't extract `str` to `Vec`"),
    ({"idempotency_key": [256]}, OverflowError, "out of range integral type conversion attempted"),
    ({"idempotency_key": 5}, TypeError, "argument 'idempotency_key': 'int' object is not an instance of 'Sequence'"),
    ({"handler": b"", "max_attempts": 0}, OrvaneStoreError, "job handler cannot be empty"),
    ({"max_attempts": 0}, OrvaneStoreError, "max attempts must be at least one"),
    # The first failing argument decides, in signature order.
    ({"handler": 1, "max_attempts": -1}, TypeError, "argument 'handler': 'int' object is not an instance of 'bytes'"),
    ({"priority": 2**31, "idempotency_key": "k"}, OverflowError, "out of range integral type conversion attempted"),
])
def test_submit_conversions(store, kwargs, exc, text):
    args = {"handler": b"h", "payload": b"p", "now_ms": 0, **kwargs}
    raises_exactly(exc, text, store.submit_job, **args)
    assert store.job_stats()["total"] == 0


@pytest.mark.parametrize("name", ["available_at_ms", "priority", "max_attempts", "retry_backoff_ms", "now_ms"])
def test_numeric_arguments_refuse_none_and_floats(store, name):
    for bad in (None, 1.5):
        with pytest.raises(TypeError) as info:
            store.submit_job(**{"handler": b"h", "payload": b"p", "now_ms": 0, name: bad})
        assert info.value.args[0].startswith(f"argument '{name}': ")
    assert store.submit_job(b"h", b"p", True, priority=True, deadline_ms=None) is not None


def test_keyword_only_options_and_integer_indexes(store):
    with pytest.raises(TypeError) as info:
        store.submit_job(b"h", b"p", 0, 1)
    assert info.value.args == ("Store.submit_job() takes 3 positional arguments but 4 were given",)

    class Index:
        def __index__(self):
            return 7

    assert submitted(store, available_at_ms=Index())["available_at_ms"] == 7
    with pytest.raises(OverflowError):
        store.submit_job(b"h", b"p", 2**63)
    with pytest.raises(OverflowError):
        store.submit_job(b"h", b"p", 0, retry_backoff_ms=-1)


@pytest.mark.parametrize("handlers, exc, text", [
    (None, TypeError, "argument 'handlers': 'None' is not an instance of 'Sequence'"),
    (b"ab", TypeError, "argument 'handlers': 'int' object is not an instance of 'Sequence'"),
    ("ab", TypeError, "argument 'handlers': Can't extract `str` to `Vec`"),
    ([b"a", "b"], TypeError, "argument 'handlers': Can't extract `str` to `Vec`"),
    ([[300]], OverflowError, "out of range integral type conversion attempted"),
])
def test_claim_handler_conversions(store, handlers, exc, text):
    store.submit_job(b"a", b"", 0)
    raises_exactly(exc, text, store.claim_job, 0, 10, handlers=handlers)
    assert store.job_stats()["leased"] == 0


def test_claim_handler_lists_and_lease_limits(store):
    a = store.submit_job(b"a", b"", 0)
    b = store.submit_job(b"b", b"", 0, priority=-1)
    store.submit_job(b"ab", b"", 0, priority=-2)
    with pytest.raises(OverflowError):
        store.claim_job(0, -1)
    raises_exactly(OrvaneStoreError, "time value overflowed", store.claim_job, 0, 2**63)
    assert store.claim_job(0, 10, handlers=[b"a", bytearray(b"b")])["id"] == a
    assert store.claim_job(0, 10, handlers=([98],))["id"] == b
    assert store.claim_job(0, 10, handlers=[b"a", b"b"]) is None
    assert store.claim_job(0, 10, handlers=[])["handler"] == b"ab"


# Every Store job method with arguments that pass conversion.
CALLS = [
    ("submit_job", (b"h", b"p", 0)), ("get_job", (MISSING,)), ("claim_job", (0, 10)),
    ("heartbeat_job", (MISSING, 1, 0, 10)), ("complete_job", (MISSING, 1, 0)), ("fail_job", (MISSING, 1, 0, b"d")),
    ("release_job", (MISSING, 1, 0)), ("release_expired_jobs", (0,)), ("retry_job", (MISSING, 0)),
    ("cancel_job", (MISSING, 0)), ("list_jobs", ()), ("job_stats", ()), ("job_history", (MISSING,)),
]
ID_CALLS = [(name, args) for name, args in CALLS if args and args[0] == MISSING]


@pytest.mark.parametrize("name, args", CALLS)
def test_every_method_refuses_a_busy_or_closed_store(store, name, args):
    tx = store.transaction()
    raises_exactly(_native.StoreBusyError, "store is exclusively borrowed by an active transaction",
                   getattr(store, name), *args)
    tx.rollback()
    store.close()
    raises_exactly(_native.StoreClosedError, "store is closed", getattr(store, name), *args)


@pytest.mark.parametrize("name, args", ID_CALLS)
def test_id_checks_follow_conversion_and_precede_the_slot(store, name, args):
    method = getattr(store, name)
    raises_exactly(TypeError, "argument 'id': 'bytearray' object is not an instance of 'bytes'",
                   method, bytearray(16), *args[1:])
    if len(args) > 2:  # a later argument that fails conversion wins over the id length
        with pytest.raises((TypeError, OverflowError)):
            method(b"short", *args[1:-1], None)
    tx = store.transaction()
    raises_exactly(OrvaneStoreError, "job id must be exactly 16 bytes", method, b"\x00" * 15, *args[1:])
    tx.rollback()
    store.close()
    raises_exactly(OrvaneStoreError, "job id must be exactly 16 bytes", method, b"\x00" * 17, *args[1:])


def test_corrupt_record_reaches_python_with_its_text(store_path):
    from helpers import write_store_file

    write_store_file(store_path, [(JOB_PREFIX + MISSING, b"\x01")])
    with Store.open(store_path) as store:
        raises_exactly(OrvaneStoreError, "job record is corrupt or unsupported", store.get_job, MISSING)
        raises_exactly(OrvaneStoreError, "job record is corrupt or unsupported", store.list_jobs)
        raises_exactly(OrvaneStoreError, "job record is corrupt or unsupported", store.claim_job, 0, 1)
        assert len(store.submit_job(b"h", b"p", 0)) == 16


# ---- staging in a Python transaction ---------------------------------------------------------


def test_staging_indexes_and_commit_results(store):
    tx = store.transaction()
    assert tx.enqueue_job(b"h", b"a", 1) == 0
    assert tx.put(b"k", b"v") is None
    assert tx.enqueue_job(b"h", b"b", 2, idempotency_key=b"key") == 2
    assert tx.enqueue_job(b"h", b"c", 3, idempotency_key=bytearray(b"key")) == 3
    results = tx.commit_with_results()
    assert list(results) == [0, 2, 3]
    for index in (0, 2, 3):
        assert list(results[index]) == ["kind", "id"]
        assert results[index]["kind"] == "job" and len(results[index]["id"]) == 16
    assert results[2]["id"] == results[3]["id"] != results[0]["id"]
    assert store.get(b"k") == b"v"
    assert store.job_history(results[2]["id"]) == [(0, 2, "submitted", b"transactional")]
    assert store.get_job(results[0]["id"])["payload"] == b"a"
    assert store.submit_job(b"h", b"d", 4, idempotency_key=b"key") == results[2]["id"]


def test_keyed_staging_answers_with_the_first_open_holder_of_each_key(store):
    held = store.submit_job(b"h", b"p", 0, idempotency_key=b"held")
    done = store.submit_job(b"d", b"p", 0, idempotency_key=b"done")
    store.complete_job(done, store.claim_job(0, 10, handlers=[b"d"])["lease_generation"], 1)
    tx = store.transaction()
    for i in range(600):
        tx.enqueue_job(b"h", b"%d" % i, 2, idempotency_key=b"k%d" % (i % 200))
    tx.enqueue_job(b"h", b"p", 2, idempotency_key=b"held")
    tx.enqueue_job(b"h", b"p", 2, idempotency_key=b"done")
    results = tx.commit_with_results()
    ids = [results[i]["id"] for i in range(602)]
    assert len(set(ids[:200])) == 200
    assert ids[200:600] == ids[:200] * 2
    assert ids[600] == held
    assert ids[601] not in (done, held)
    assert store.job_stats()["total"] == 2 + 200 + 1


def test_staging_validates_nothing_until_the_commit(store):
    tx = store.transaction()
    tx.put(b"k", b"v")
    assert tx.enqueue_job(b"", b"p", 0) == 1
    raises_exactly(OrvaneStoreError, "job handler cannot be empty", tx.commit)
    assert store.get(b"k") is None and store.list_jobs() == []
    raises_exactly(_native.TransactionFinishedError, "transaction is finished", tx.enqueue_job, b"h", b"p", 0)
    # Conversion comes before the finished check.
    raises_exactly(OverflowError, "out of range integral type conversion attempted",
                   tx.enqueue_job, b"h", b"p", 0, max_attempts=-1)

    tx = store.transaction()
    tx.enqueue_job(b"h", b"p", 0, max_attempts=0)
    raises_exactly(OrvaneStoreError, "max attempts must be at least one", tx.commit_with_results)

    with store.transaction() as tx:
        tx.enqueue_job(b"h", b"p", 0)
        tx.rollback()
    assert store.list_jobs() == []
    raises_exactly(_native.TransactionFinishedError, "transaction is finished", tx.enqueue_job, b"h", b"p", 0)


def test_a_commit_with_a_bad_job_record_fails_whole(store_path):
    from helpers import write_store_file

    write_store_file(store_path, [(JOB_PREFIX + MISSING, b"bad")])
    with Store.open(store_path) as store:
        tx = store.transaction()
        tx.put(b"k", b"v")
        tx.enqueue_job(b"h", b"p", 0, idempotency_key=b"k")
        raises_exactly(OrvaneStoreError, "job record is corrupt or unsupported", tx.commit)
        assert store.get(b"k") is None
        with store.transaction() as tx:
            tx.enqueue_job(b"h", b"p", 0)
        assert len(store.scan_prefix(JOB_PREFIX)) == 2
