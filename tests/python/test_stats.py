"""Store.storage_stats and Store.health_report."""
import os
import struct
import time
import zlib

import pytest

from orvane_store import _native

from helpers import log_record, refuses_arguments

INTERNAL = b"\xffmlx:"
DOMAINS = [("ttl", b"ttl"), ("collections", b"col"), ("queues", b"q"), ("jobs", b"job"),
           ("schedules", b"schedule"), ("cron", b"cron"), ("triggers", b"trigger"), ("outbox", b"outbox"),
           ("rpc", b"rpc"), ("cdc", b"cdc"), ("streams", b"stream"), ("subscriptions", b"sub"),
           ("consumer_groups", b"cg"), ("objects", b"obj"), ("workflows", b"wf")]
HEALTH_KEYS = ["store_id", "format_major", "format_minor", "max_bytes", "namespace_max_bytes",
               "compaction_backlog_bytes", "lock_contentions_total", "object_reads_total",
               "object_bytes_read_total", "queue_ready", "queue_leased", "queue_dead", "queue_total",
               "queue_oldest_ready_at_ms", "queue_ready_lag_ms", "metrics", "within_limit", "storage", "namespaces"]
METRIC_KEYS = ["commits", "puts", "deletes", "records_appended", "bytes_appended", "recovery_records",
               "commit_latency_total_us", "commit_latency_max_us", "fsync_latency_total_us", "fsync_latency_max_us",
               "commit_errors", "queue_claims", "queue_acks", "object_puts", "object_bytes_written",
               "object_gc_runs", "object_gc_removed"]


def write_store_file(path, pairs):
    """Writes a store file byte by byte: a header and one committed transaction of `pairs`."""
    head = b"OSTORE01" + struct.pack("<HH", 1, 0) + bytes(range(16)) + struct.pack("<QQ", 1, 0) + bytes(16)
    data = head + struct.pack("<I", zlib.crc32(head))
    sequence = 0

    def record(kind, payload):
        nonlocal sequence
        sequence += 1
        return log_record(kind, 1, sequence, payload)

    for key, value in pairs:
        data += record(1, struct.pack("<I", len(key)) + key + value)
    data += record(3, b"")
    with open(path, "wb") as f:
        f.write(data)


def queue_message(state, available_at_ms, payload=b""):
    return bytes([1, state]) + bytes(16) + struct.pack("<q", available_at_ms) + bytes(8) + \
        struct.pack("<I", len(payload)) + payload


def message_key(queue, message_id):
    return INTERNAL + b"q:" + struct.pack(">I", len(queue)) + queue + b":m:" + struct.pack(">Q", message_id)


def expected_stats(store, path):
    """The statistics recomputed from the store's own pairs."""
    pairs = store.scan_prefix(b"")
    internal = sum(1 for k, _ in pairs if k.startswith(INTERNAL))
    key_bytes = sum(len(k) for k, _ in pairs)
    value_bytes = sum(len(v) for _, v in pairs)
    file_bytes = os.path.getsize(path)
    live = key_bytes + value_bytes
    return {"file_bytes": file_bytes, "live_keys": len(pairs), "user_keys": len(pairs) - internal,
            "internal_keys": internal, "key_bytes": key_bytes, "value_bytes": value_bytes, "live_bytes": live,
            "amplification_ratio": file_bytes / live if live else float(file_bytes)}


def test_empty_store(store):
    stats = store.storage_stats()
    assert stats == {"file_bytes": 64, "live_keys": 0, "user_keys": 0, "internal_keys": 0, "key_bytes": 0,
                     "value_bytes": 0, "live_bytes": 0, "amplification_ratio": 64.0}
    assert list(stats) == ["file_bytes", "live_keys", "user_keys", "internal_keys", "key_bytes", "value_bytes",
                           "live_bytes", "amplification_ratio"]
    health = store.health_report()
    assert list(health) == HEALTH_KEYS
    assert list(health["metrics"]) == METRIC_KEYS
    assert [row["name"] for row in health["namespaces"]] == [name for name, _ in DOMAINS]
    assert all(list(row) == ["name", "keys", "value_bytes"] for row in health["namespaces"])
    assert all(row["keys"] == row["value_bytes"] == 0 for row in health["namespaces"])
    assert health["max_bytes"] is None and health["namespace_max_bytes"] is None
    assert health["queue_oldest_ready_at_ms"] is None and health["queue_ready_lag_ms"] is None
    assert health["queue_total"] == 0
    assert health["compaction_backlog_bytes"] == 64
    assert health["within_limit"] is True
    assert health["format_major"] == 1 and health["format_minor"] == 0
    assert health["storage"] == stats


def test_one_put(store, store_path):
    store.put(b"k", b"vvv")
    stats = store.storage_stats()
    assert stats["live_bytes"] == 92
    assert stats["amplification_ratio"] == stats["file_bytes"] / 92
    cdc = store.health_report()["namespaces"][9]
    assert cdc == {"name": "cdc", "keys": 1, "value_bytes": 60}


def test_statistics_follow_writes_and_deletes(store, store_path):
    store.put(b"a", b"1" * 10)
    store.put(b"b", b"2" * 20)
    store.put(b"a", b"3" * 5)
    store.delete(b"b")
    store.delete(b"never")
    store.put_object(b"object content")
    stats = store.storage_stats()
    assert stats == expected_stats(store, store_path)
    assert stats["user_keys"] == 1
    health = store.health_report()
    assert health["storage"] == stats
    pairs = store.scan_prefix(b"")
    for (name, word), row in zip(DOMAINS, health["namespaces"]):
        under = [v for k, v in pairs if k.startswith(INTERNAL + word + b":")]
        assert row == {"name": name, "keys": len(under), "value_bytes": sum(map(len, under))}
    assert health["namespaces"][13]["keys"] > 0  # the object's records
    assert health["compaction_backlog_bytes"] == stats["file_bytes"] - stats["live_bytes"]
    assert health["metrics"]["deletes"] == 2


def test_limits_are_reported(tmp_path):
    path = str(tmp_path / "s.db")
    with _native.Store.open(path) as s:
        s.put(b"k", b"v")
    size = os.path.getsize(path)
    for limit, within in [(size, True), (size - 1, False)]:
        with _native.Store.open(path, max_bytes=limit, namespace_max_bytes=77) as s:
            health = s.health_report()
            assert (health["max_bytes"], health["namespace_max_bytes"], health["within_limit"]) == (limit, 77, within)


def test_queue_totals_and_lag(tmp_path):
    path = str(tmp_path / "q.db")
    write_store_file(path, [
        (message_key(b"jobs", 1), queue_message(0, -1000)),
        (message_key(b"jobs", 2), queue_message(1, 5)),
        (message_key(b"a:m:b", 1), queue_message(2, 5, b"payload")),
        # A counter of a queue whose name holds ":m:" is not a message.
        (INTERNAL + b"q:" + struct.pack(">I", 5) + b"a:m:b" + b":next", b"\x02" + bytes(7)),
    ])
    with _native.Store.open(path) as s:
        before = time.time_ns() // 1_000_000
        health = s.health_report()
        after = time.time_ns() // 1_000_000
    assert (health["queue_ready"], health["queue_leased"], health["queue_dead"], health["queue_total"]) == (1, 1, 1, 3)
    assert health["queue_oldest_ready_at_ms"] == -1000
    assert before <= health["queue_ready_lag_ms"] <= after  # a negative time counts as 0

    future = str(tmp_path / "f.db")
    write_store_file(future, [(message_key(b"jobs", 1), queue_message(0, 2**63 - 1))])
    with _native.Store.open(future) as s:
        health = s.health_report()
    assert health["queue_oldest_ready_at_ms"] == 2**63 - 1
    assert health["queue_ready_lag_ms"] == 0


def test_damaged_queue_message_fails_only_the_health_report(tmp_path):
    path = str(tmp_path / "q.db")
    write_store_file(path, [(message_key(b"jobs", 1), b"\x01\x00short")])
    with _native.Store.open(path) as s:
        with pytest.raises(_native.OrvaneStoreError) as info:
            s.health_report()
        assert type(info.value) is _native.OrvaneStoreError
        assert info.value.args == ("queue health error: queue record has invalid encoding",)
        assert s.storage_stats()["live_keys"] == 1


def test_slot_states_and_arguments(store):
    for name in ["storage_stats", "health_report"]:
        method = getattr(store, name)
        with pytest.raises(TypeError):
            method(1)
        tx = store.transaction()
        with pytest.raises(_native.StoreBusyError, match="^store is exclusively borrowed by an active transaction$"):
            method()
        tx.rollback()
    store.close()
    for name in ["storage_stats", "health_report"]:
        with pytest.raises(_native.StoreClosedError, match="^store is closed$"):
            getattr(store, name)()


@pytest.mark.parametrize("name", ["storage_stats", "health_report"])
def test_report_methods_refuse_arguments_with_pythons_own_check(store, name):
    method = getattr(store, name)
    refuses_arguments(method, f"Store.{name}")
    # The refusal comes before the slot: a closed store gives the same error.
    store.close()
    with pytest.raises(TypeError, match="takes no arguments"):
        method(1)
