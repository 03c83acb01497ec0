"""Queue methods of Store: push, claim, ack, nack, dead-letter, statistics and purge; their argument
conversions, slot checks, result shapes, error texts and metrics."""

import json
import struct
from pathlib import Path

import pytest

import orvane_store
from orvane_store import _native

from helpers import raises_exactly, run_child, write_store_file

Store = _native.Store
OrvaneStoreError = _native.OrvaneStoreError
I64_MAX = 2**63 - 1

MESSAGE_KEYS = ["id", "payload", "attempts", "priority", "available_at_ms", "lease_until_ms", "lease_generation"]


def namespace(name):
    return b"\xffmlx:q:" + struct.pack(">I", len(name)) + name


def message_key(name, message_id):
    return namespace(name) + b":m:" + struct.pack(">Q", message_id)


def message_value(state, message_id, priority=0, available_at_ms=0, attempts=0, lease_until_ms=0, payload=b""):
    return (struct.pack("<BBQIiqqI", 1, state, message_id, attempts, priority, available_at_ms, lease_until_ms,
                        len(payload)) + payload)


def metrics(store):
    m = store.health_report()["metrics"]
    return m["queue_claims"], m["queue_acks"]


def test_text_signatures():
    expected = {
        "push_queue": "($self, name, payload, *, available_at_ms=0, priority=0)",
        "claim_queue": "($self, name, now_ms, lease_duration_ms)",
        "ack_queue": "($self, name, id, lease_generation)",
        "nack_queue": "($self, name, id, lease_generation, available_at_ms)",
        "dead_letter_queue": "($self, name, id, lease_generation)",
        "queue_stats": "($self, name, *, now_ms=None)",
        "purge_dead_queue": "($self, name)",
    }
    for name, signature in expected.items():
        method = getattr(Store, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ is None


def test_push_assigns_ids_per_queue_and_stores_the_message(store):
    assert store.push_queue(b"jobs", b"x") == 1
    assert store.push_queue(b"jobs", b"y", available_at_ms=-5, priority=-2) == 2
    assert store.push_queue(b"other", b"z") == 1
    assert store.get(namespace(b"jobs") + b":next") == struct.pack("<Q", 3)
    assert store.get(message_key(b"jobs", 2)) == message_value(0, 2, -2, -5, payload=b"y")


def test_claim_result_and_lease_cycle(store):
    assert store.claim_queue(b"jobs", 0, 10) is None
    store.push_queue(b"jobs", b"low", priority=-1)
    store.push_queue(b"jobs", b"high", available_at_ms=7, priority=3)
    got = store.claim_queue(b"jobs", 100, 25)
    assert list(got) == MESSAGE_KEYS
    assert got == {"id": 2, "payload": b"high", "attempts": 1, "priority": 3, "available_at_ms": 7,
                   "lease_until_ms": 125, "lease_generation": 1}
    assert store.claim_queue(b"jobs", 100, 1000)["id"] == 1
    # The lease of message 2 has run out: another claim takes it over with the next generation.
    again = store.claim_queue(b"jobs", 125, 5)
    assert (again["id"], again["lease_generation"]) == (2, 2)
    raises_exactly(OrvaneStoreError, "lease generation mismatch for message 2: expected 2, provided 1",
                   store.ack_queue, b"jobs", 2, 1)
    assert store.nack_queue(b"jobs", 2, 2, 500) is None
    assert store.claim_queue(b"jobs", 499, 5) is None
    assert store.claim_queue(b"jobs", 500, 5)["attempts"] == 3
    assert store.ack_queue(b"jobs", 2, 3) is None
    raises_exactly(OrvaneStoreError, "queue message 2 was not found", store.ack_queue, b"jobs", 2, 3)


@pytest.mark.parametrize("call, text", [
    (lambda s: s.push_queue(b"", b"x"), "queue name cannot be empty"),
    (lambda s: s.claim_queue(b"", 0, 1), "queue name cannot be empty"),
    (lambda s: s.claim_queue(b"q", 0, 2**63), "queue time value overflowed"),
    (lambda s: s.claim_queue(b"q", 0, 2**64 - 1), "queue time value overflowed"),
    (lambda s: s.claim_queue(b"q", I64_MAX, 1), "queue time value overflowed"),
    (lambda s: s.ack_queue(b"q", 9, 1), "queue message 9 was not found"),
    (lambda s: s.ack_queue(b"q", 1, 1), "queue message 1 is not currently leased"),
    (lambda s: s.nack_queue(b"q", 2, 0, 0), "lease generation mismatch for message 2: expected 1, provided 0"),
    (lambda s: s.dead_letter_queue(b"q", 2, 4294967295),
     "lease generation mismatch for message 2: expected 1, provided 4294967295"),
    (lambda s: s.ack_queue(b"q", 3, 0), "queue message 3 is not currently leased"),
    (lambda s: s.queue_stats(b""), "queue name cannot be empty"),
    (lambda s: s.purge_dead_queue(b""), "queue name cannot be empty"),
])
def test_queue_errors_raise_the_base_class_with_their_text(store, call, text):
    store.push_queue(b"q", b"ready", available_at_ms=100)  # 1
    store.push_queue(b"q", b"leased")  # 2
    store.push_queue(b"q", b"dead")  # 3
    assert [store.claim_queue(b"q", 0, 10)["id"] for _ in range(2)] == [2, 3]
    store.dead_letter_queue(b"q", 3, 1)
    before = store.scan_prefix(b"\xffmlx:q:")
    raises_exactly(OrvaneStoreError, text, call, store)
    assert store.scan_prefix(b"\xffmlx:q:") == before


def test_undecodable_record_fails_its_queue_only(tmp_path):
    path = str(tmp_path / "q.orvane")
    write_store_file(path, [(message_key(b"bad", 1), b"\x01\x00short"),
                            (message_key(b"good", 1), message_value(0, 1, payload=b"fine"))])
    with Store.open(path) as s:
        for call in (lambda: s.claim_queue(b"bad", 0, 1), lambda: s.queue_stats(b"bad"),
                     lambda: s.purge_dead_queue(b"bad"), lambda: s.ack_queue(b"bad", 1, 1)):
            raises_exactly(OrvaneStoreError, "queue record has invalid encoding", call)
        assert s.claim_queue(b"good", 0, 1)["payload"] == b"fine"


@pytest.mark.parametrize("call, exc_type, message", [
    (lambda s: s.push_queue("q", b"p"), TypeError, "argument 'name': 'str' object is not an instance of 'bytes'"),
    (lambda s: s.push_queue(b"q", bytearray(b"p")), TypeError,
     "argument 'payload': 'bytearray' object is not an instance of 'bytes'"),
    (lambda s: s.push_queue(b"q", b"p", 0), TypeError, "Store.push_queue() takes 2 positional arguments but 3 were given"),
    (lambda s: s.push_queue(b"q", b"p", available_at_ms=None), TypeError,
     "argument 'available_at_ms': 'NoneType' object cannot be interpreted as an integer"),
    (lambda s: s.push_queue(b"q", b"p", priority=None), TypeError,
     "argument 'priority': 'NoneType' object cannot be interpreted as an integer"),
    (lambda s: s.push_queue(b"q", b"p", priority=2**31), OverflowError, "out of range integral type conversion attempted"),
    (lambda s: s.push_queue(b"q", b"p", available_at_ms=2**63), OverflowError, None),
    (lambda s: s.claim_queue(b"q", 0, -1), OverflowError, None),
    (lambda s: s.claim_queue(b"q", 0, 2**64), OverflowError, None),
    (lambda s: s.claim_queue(b"q", -2**63 - 1, 0), OverflowError, None),
    (lambda s: s.claim_queue(b"q", 1.5, 0), TypeError, "argument 'now_ms': 'float' object cannot be interpreted as an integer"),
    (lambda s: s.ack_queue(b"q", -1, 1), OverflowError, None),
    (lambda s: s.ack_queue(b"q", 1, 2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda s: s.nack_queue(b"q", 1, 1, 2**63), OverflowError, None),
    (lambda s: s.dead_letter_queue(b"q", 1, -1), OverflowError, "out of range integral type conversion attempted"),
    (lambda s: s.queue_stats(b"q", 5), TypeError, "Store.queue_stats() takes 1 positional arguments but 2 were given"),
    (lambda s: s.queue_stats(b"q", now_ms="5"), TypeError, "argument 'now_ms': 'str' object cannot be interpreted as an integer"),
    (lambda s: s.purge_dead_queue(b"q", b"extra"), TypeError,
     "Store.purge_dead_queue() takes 1 positional arguments but 2 were given"),
])
def test_argument_conversion_errors(store, call, exc_type, message):
    with pytest.raises(exc_type) as info:
        call(store)
    assert type(info.value) is exc_type
    if message is not None:
        assert info.value.args == (message,)
    else:
        assert not str(info.value).startswith("argument")
    assert store.scan_prefix(b"\xffmlx:q:") == []


# (method, arguments that convert, arguments whose last one does not convert, its exception class)
METHODS = [
    ("push_queue", (b"", b"p"), (b"", "p"), TypeError),
    ("claim_queue", (b"", 0, 1), (b"", 0, -1), OverflowError),
    ("ack_queue", (b"", 1, 1), (b"", 1, 2**32), OverflowError),
    ("nack_queue", (b"", 1, 1, 0), (b"", 1, 1, None), TypeError),
    ("dead_letter_queue", (b"", 1, 1), ("", 1, 1), TypeError),
    ("queue_stats", (b"",), ("",), TypeError),
    ("purge_dead_queue", (b"",), (None,), TypeError),
]


@pytest.mark.parametrize("slot", ["busy", "closed"])
def test_arguments_first_then_slot_state_then_queue_checks(store, slot):
    txn = store.transaction()
    if slot == "closed":
        txn.rollback()
        store.close()
    cls, text = ((_native.StoreBusyError, "store is exclusively borrowed by an active transaction") if slot == "busy"
                 else (_native.StoreClosedError, "store is closed"))
    for name, good, bad, bad_class in METHODS:
        method = getattr(store, name)
        with pytest.raises(bad_class) as info:
            method(*bad)
        assert type(info.value) is bad_class, name
        # An empty name is a queue check: the slot is refused first.
        raises_exactly(cls, text, method, *good)
    if slot == "busy":
        txn.rollback()


@pytest.mark.parametrize("pushes, now_ms, lag", [
    ([], 5, None),
    ([10], 5, 0),
    ([10], 10, 0),
    ([10], 15, 5),
    ([10, -3, 40], 15, 18),
    ([-1], I64_MAX - 1, I64_MAX),
    ([-1], I64_MAX, None),  # past the i64 maximum: none, not clamped
    ([-2**63], 1, None),
    ([-2**63], -1, I64_MAX),
    ([I64_MAX], -2**63, 0),
])
def test_ready_lag(store, pushes, now_ms, lag):
    for at in pushes:
        store.push_queue(b"q", b"", available_at_ms=at)
    without = store.queue_stats(b"q")
    assert list(without) == ["ready", "leased", "dead", "total"]
    assert store.queue_stats(b"q", now_ms=None) == without
    stats = store.queue_stats(b"q", now_ms=now_ms)
    assert list(stats) == ["ready", "leased", "dead", "total", "ready_lag_ms"]
    assert stats == dict(without, ready_lag_ms=lag)
    assert (stats["ready"], stats["total"]) == (len(pushes), len(pushes))


def test_stats_count_states_and_purge_removes_dead(store):
    assert store.queue_stats(b"q") == {"ready": 0, "leased": 0, "dead": 0, "total": 0}
    assert store.purge_dead_queue(b"q") == 0
    for i in range(5):
        store.push_queue(b"q", b"%d" % i, available_at_ms=1000 if i == 4 else 0)
    for _ in range(3):
        m = store.claim_queue(b"q", 0, 50)
        store.dead_letter_queue(b"q", m["id"], m["lease_generation"])
    store.claim_queue(b"q", 0, 50)
    assert store.queue_stats(b"q", now_ms=900) == {"ready": 1, "leased": 1, "dead": 3, "total": 5, "ready_lag_ms": 0}
    # Dead messages are never delivered again: the expired lease of message 4 comes first.
    assert store.claim_queue(b"q", 10**6, 1)["id"] == 4
    assert store.purge_dead_queue(b"q") == 3
    assert store.purge_dead_queue(b"q") == 0
    assert store.queue_stats(b"q") == {"ready": 1, "leased": 1, "dead": 0, "total": 2}
    assert store.push_queue(b"q", b"next") == 6


def test_metrics_and_health_totals(store):
    assert metrics(store) == (0, 0)
    assert store.claim_queue(b"q", 0, 10) is None
    store.push_queue(b"q", b"a", available_at_ms=-20)
    store.push_queue(b"q", b"b", available_at_ms=5)
    store.push_queue(b"r", b"c")
    assert metrics(store) == (0, 0)
    first = store.claim_queue(b"q", 0, 10)
    with pytest.raises(OrvaneStoreError):
        store.ack_queue(b"q", first["id"], 2)
    assert metrics(store) == (1, 0)
    store.ack_queue(b"q", first["id"], 1)
    assert metrics(store) == (1, 1)
    m = store.claim_queue(b"r", 0, 10)
    store.dead_letter_queue(b"r", m["id"], 1)
    health = store.health_report()
    assert (health["queue_ready"], health["queue_leased"], health["queue_dead"], health["queue_total"]) == (1, 0, 1, 2)
    assert health["queue_oldest_ready_at_ms"] == 5
    assert health["metrics"]["queue_claims"] == 2 and health["metrics"]["queue_acks"] == 1


def test_reopen_keeps_queues(tmp_path):
    path = str(tmp_path / "q.orvane")
    with Store.open(path) as s:
        for i in range(6):
            s.push_queue(b"q", b"%d" % i, priority=i % 2)
        leased = s.claim_queue(b"q", 0, 100)
        assert leased["id"] == 2
    with Store.open(path) as s:
        assert metrics(s) == (0, 0)
        assert s.queue_stats(b"q") == {"ready": 5, "leased": 1, "dead": 0, "total": 6}
        assert [s.claim_queue(b"q", 0, 100)["id"] for _ in range(5)] == [4, 6, 1, 3, 5]
        assert s.claim_queue(b"q", 0, 100) is None
        assert s.claim_queue(b"q", 100, 1)["id"] == 2
        s.ack_queue(b"q", 2, 2)
        assert s.push_queue(b"q", b"new") == 7


FAULTS_BUILD = Path(orvane_store.__file__).resolve().parents[1] / "faults"

FULL_DISK_DRIVER = r'''
import ctypes, errno, json, sys
from orvane_store import _native

seam = ctypes.CDLL(_native.__file__)
seam.orvane_fault_arm.argtypes = (ctypes.c_int, ctypes.c_uint64, ctypes.c_int, ctypes.c_int64)
WRITE = 2
path = sys.argv[1]
out = {}
s = _native.Store.open(path)
s.push_queue(b"q", b"first")
seam.orvane_fault_arm(WRITE, 1, errno.ENOSPC, -1)
try:
    s.push_queue(b"q", b"second")
except Exception as e:
    out["raised"] = [type(e).__name__, list(e.args)]
seam.orvane_fault_disarm()
out["stats"] = s.queue_stats(b"q")
out["next"] = s.push_queue(b"q", b"third")
s.close()
with _native.Store.open(path) as again:
    out["reopened"] = again.queue_stats(b"q")
    out["payloads"] = [again.claim_queue(b"q", 0, 1)["payload"].decode() for _ in range(2)]
print(json.dumps(out))
'''


@pytest.mark.skipif(not (FAULTS_BUILD / "orvane_store").is_dir(),
                    reason="the fault build of the module is made with -DORVANE_FAULT_TESTS=ON")
def test_full_disk_during_a_push_is_a_store_error(tmp_path):
    done = run_child(FULL_DISK_DRIVER, tmp_path / "q.orvane", build=FAULTS_BUILD, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    full = "store cannot accept writes because the filesystem is full or the quota is exhausted"
    assert out["raised"] == ["OrvaneStoreError", ["store error: " + full]]
    assert out["stats"] == {"ready": 1, "leased": 0, "dead": 0, "total": 1}
    # The failed push used no id: the next one takes the id it would have had.
    assert out["next"] == 2
    assert out["reopened"] == {"ready": 2, "leased": 0, "dead": 0, "total": 2}
    assert out["payloads"] == ["first", "third"]
