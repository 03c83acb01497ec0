"""Schedule, cron schedule and trigger methods of Store: result shapes, argument conversion and the order of
checks, ticks and their limits, firings, reopening, and cron next runs against croniter where it reads alike."""

import datetime
import random
import struct

import pytest

from orvane_store import _native

from helpers import raises_exactly, write_store_file

Store = _native.Store
OrvaneStoreError = _native.OrvaneStoreError

OPTIONS = "available_at_ms=0, deadline_ms=None, priority=0, max_attempts=3, retry_backoff_ms=1000, idempotency_key=None)"
TEMPLATE_KEYS = ["handler", "payload", "available_at_ms", "deadline_ms", "priority", "max_attempts",
                 "retry_backoff_ms", "idempotency_key"]
DEFAULT_TEMPLATE = {"handler": b"h", "payload": b"p", "available_at_ms": 0, "deadline_ms": None, "priority": 0,
                    "max_attempts": 3, "retry_backoff_ms": 1000, "idempotency_key": None}
MISSING = b"\x07" * 16
EVERY_5 = "*/5 * * * *"
HORIZON = "cron error: invalid cron field: no matching time within search horizon"


def be64(v):
    return struct.pack(">q", v)


def jobs_by_time(store):
    return sorted(store.list_jobs(), key=lambda j: j["available_at_ms"])


# ---- signatures and shapes ---------------------------------------------------------------------


@pytest.mark.parametrize("name, signature", [
    ("create_schedule", '($self, handler, payload, first_run_ms, *, mode="once", every_ms=None, ' + OPTIONS),
    ("get_schedule", "($self, id)"),
    ("set_schedule_enabled", "($self, id, enabled)"),
    ("tick_schedules", "($self, now_ms, limit)"),
    ("create_cron_schedule", "($self, expression, handler, payload, after_ms, *, " + OPTIONS),
    ("get_cron_schedule", "($self, id)"),
    ("list_cron_schedules", "($self)"),
    ("set_cron_schedule_enabled", "($self, id, enabled)"),
    ("tick_cron_schedules", "($self, now_ms, limit)"),
    ("create_trigger", "($self, name, source, handler, payload, *, source_name=None, operation=None, " + OPTIONS),
    ("get_trigger", "($self, id)"),
    ("list_triggers", "($self)"),
    ("set_trigger_enabled", "($self, id, enabled)"),
    ("fire_trigger", "($self, id, event_payload, now_ms)"),
])
def test_text_signatures(name, signature):
    method = getattr(Store, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ is None


def test_dict_shapes_with_every_default(store):
    schedule_id = store.create_schedule(b"h", b"p", 1234)
    assert type(schedule_id) is bytes and len(schedule_id) == 16
    schedule = store.get_schedule(schedule_id)
    assert list(schedule) == ["id", "job", "mode", "every_ms", "next_run_ms", "enabled"]
    assert list(schedule["job"]) == TEMPLATE_KEYS
    assert schedule == {"id": schedule_id, "job": DEFAULT_TEMPLATE, "mode": "once", "every_ms": None,
                        "next_run_ms": 1234, "enabled": True}

    cron_id = store.create_cron_schedule(EVERY_5, b"h", b"p", 0)
    cron = store.get_cron_schedule(cron_id)
    assert list(cron) == ["id", "expression", "job", "next_run_ms", "enabled", "fire_count", "last_fired_at_ms"]
    assert cron == {"id": cron_id, "expression": EVERY_5.encode(), "job": DEFAULT_TEMPLATE, "next_run_ms": 300000,
                    "enabled": True, "fire_count": 0, "last_fired_at_ms": None}
    assert store.list_cron_schedules() == [cron]

    trigger_id = store.create_trigger(b"n", "manual", b"h", b"p", source_name=b"ignored", operation=b"ignored")
    trigger = store.get_trigger(trigger_id)
    assert list(trigger) == ["id", "name", "source", "source_name", "operation", "job", "enabled", "fire_count",
                             "last_fired_at_ms"]
    assert trigger == {"id": trigger_id, "name": b"n", "source": "manual", "source_name": None, "operation": None,
                       "job": DEFAULT_TEMPLATE, "enabled": True, "fire_count": 0, "last_fired_at_ms": None}
    assert store.list_triggers() == [trigger]


def test_templates_keep_extreme_values(store):
    options = {"available_at_ms": -2**63, "deadline_ms": -2**63, "priority": -2**31, "max_attempts": 2**32 - 1,
               "retry_backoff_ms": 2**64 - 1, "idempotency_key": bytearray()}
    template = {"handler": b"h", "payload": b"", **options, "idempotency_key": b""}
    assert store.get_cron_schedule(store.create_cron_schedule("* * * * *", b"h", b"", 0, **options))["job"] == template
    assert store.get_trigger(store.create_trigger(b"n", "manual", b"h", b"", **options))["job"] == template
    # A once/interval schedule embeds a job record, whose smallest deadline means "none".
    assert store.get_schedule(store.create_schedule(b"h", b"", 0, **options))["job"] == {**template, "deadline_ms": None}


def test_empty_lists_and_missing_ids(store):
    assert store.list_cron_schedules() == [] and store.list_triggers() == []
    assert store.tick_schedules(0, 10) == (0, 0) and store.tick_cron_schedules(0, 10) == (0, 0)
    for get in (store.get_schedule, store.get_cron_schedule, store.get_trigger):
        assert get(MISSING) is None
    for set_enabled in (store.set_schedule_enabled, store.set_cron_schedule_enabled, store.set_trigger_enabled):
        assert set_enabled(MISSING, True) is False
    raises_exactly(OrvaneStoreError, "trigger not found", store.fire_trigger, MISSING, b"", 0)
    assert store.scan_prefix(b"\xffmlx:") == []


# ---- argument rules and the order of checks --------------------------------------------------


@pytest.mark.parametrize("mode, every_ms, outcome", [
    ("once", None, ("once", None)),
    ("once", 5, ("once", None)),
    ("interval", 7, ("interval", 7)),
    ("interval", None, "interval schedule requires every_ms"),
    ("interval", 0, "schedule is invalid"),
    ("Once", None, "schedule mode must be 'once' or 'interval'"),
    ("", 5, "schedule mode must be 'once' or 'interval'"),
])
def test_schedule_modes(store, mode, every_ms, outcome):
    if isinstance(outcome, str):
        raises_exactly(OrvaneStoreError, outcome, store.create_schedule, b"h", b"p", 0, mode=mode, every_ms=every_ms)
        assert store.tick_schedules(0, 1) == (0, 0)
    else:
        schedule = store.get_schedule(store.create_schedule(b"h", b"p", 0, mode=mode, every_ms=every_ms))
        assert (schedule["mode"], schedule["every_ms"]) == outcome


@pytest.mark.parametrize("source, fields, outcome", [
    ("manual", {"source_name": b"x"}, ("manual", None, None)),
    ("collection", {"source_name": b"users", "operation": bytearray(b"insert")}, ("collection", b"users", b"insert")),
    ("stream", {"source_name": [115], "operation": b"dropped"}, ("stream", b"s", None)),
    ("topic", {"source_name": (116,)}, ("topic", b"t", None)),
    ("collection", {"operation": b"o"}, "collection trigger requires source_name"),
    ("collection", {"source_name": b"c", "operation": None}, "collection trigger requires operation"),
    ("stream", {}, "stream trigger requires source_name"),
    ("topic", {"operation": b"o"}, "topic trigger requires source_name"),
    ("Manual", {}, "trigger source must be one of: manual, collection, stream, topic"),
    ("topic", {"source_name": b""}, "trigger record is corrupt"),
    ("collection", {"source_name": b"c", "operation": b""}, "trigger record is corrupt"),
])
def test_trigger_sources(store, source, fields, outcome):
    if isinstance(outcome, str):
        raises_exactly(OrvaneStoreError, outcome, store.create_trigger, b"n", source, b"h", b"p", **fields)
        assert store.list_triggers() == []
    else:
        trigger = store.get_trigger(store.create_trigger(b"n", source, b"h", b"p", **fields))
        assert (trigger["source"], trigger["source_name"], trigger["operation"]) == outcome


@pytest.mark.parametrize("call, exc, text", [
    (lambda s: s.create_schedule(b"", b"p", 0, max_attempts=0), OrvaneStoreError, "job handler cannot be empty"),
    (lambda s: s.create_schedule(b"h", b"p", 0, max_attempts=0), OrvaneStoreError, "max attempts must be at least one"),
    (lambda s: s.create_cron_schedule("bad", b"", b"p", 0), OrvaneStoreError, "cron schedule record is corrupt"),
    (lambda s: s.create_cron_schedule("* * * * 7", b"h", b"p", 0), OrvaneStoreError, "cron error: invalid cron field: 7"),
    (lambda s: s.create_cron_schedule("* * *", b"h", b"p", 0), OrvaneStoreError,
     "cron error: cron expression must contain exactly five fields"),
    (lambda s: s.create_cron_schedule("0 0 30 2 *", b"h", b"p", 0), OrvaneStoreError, HORIZON),
    (lambda s: s.create_cron_schedule("* * * * *", b"h", b"p", 2**63 - 1), OrvaneStoreError,
     "cron error: cron timestamp overflow"),
    (lambda s: s.create_trigger(b"", "stream", b"h", b"p"), OrvaneStoreError, "stream trigger requires source_name"),
    (lambda s: s.create_trigger(b"", "manual", b"h", b"p", max_attempts=0), OrvaneStoreError,
     "trigger name cannot be empty"),
    (lambda s: s.create_trigger(b"n", "manual", b"h", b"p", max_attempts=0), OrvaneStoreError,
     "trigger record is corrupt"),
    (lambda s: s.create_cron_schedule(b"* * * * *", b"h", b"p", 0), TypeError,
     "argument 'expression': 'bytes' object is not an instance of 'str'"),
    (lambda s: s.create_cron_schedule("\ud800", b"h", b"p", 0), UnicodeEncodeError, None),
    (lambda s: s.create_schedule(b"h", b"p", 0, mode=b"once"), TypeError,
     "argument 'mode': 'bytes' object is not an instance of 'str'"),
    (lambda s: s.create_schedule(b"h", b"p", 0, mode=None), TypeError,
     "argument 'mode': 'None' is not an instance of 'str'"),
    (lambda s: s.create_schedule(b"h", b"p", 0, mode="interval", every_ms=-1), OverflowError, None),
    (lambda s: s.create_trigger("n", "manual", b"h", b"p"), TypeError,
     "argument 'name': 'str' object is not an instance of 'bytes'"),
    (lambda s: s.create_trigger(b"n", "topic", b"h", b"p", source_name="t"), TypeError,
     "argument 'source_name': Can't extract `str` to `Vec`"),
    (lambda s: s.create_trigger(b"n", "topic", b"h", b"p", source_name=[256]), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda s: s.create_cron_schedule("* * * * *", b"h", b"p", 0, idempotency_key="k"), TypeError,
     "argument 'idempotency_key': Can't extract `str` to `Vec`"),
    (lambda s: s.create_cron_schedule("* * * * *", b"h", b"p", 0, priority=None), TypeError, None),
    (lambda s: s.set_cron_schedule_enabled(MISSING, 1), TypeError,
     "argument 'enabled': 'int' object is not an instance of 'bool'"),
    (lambda s: s.get_trigger("x" * 16), TypeError, "argument 'id': 'str' object is not an instance of 'bytes'"),
    (lambda s: s.fire_trigger(MISSING, bytearray(), 0), TypeError,
     "argument 'event_payload': 'bytearray' object is not an instance of 'bytes'"),
    (lambda s: s.tick_cron_schedules(0, -1), OverflowError, None),
    (lambda s: s.tick_schedules(2**63, 1), OverflowError, None),
])
def test_conversions_and_engine_refusals_write_nothing(store, call, exc, text):
    if text is None:
        with pytest.raises(exc):
            call(store)
    else:
        raises_exactly(exc, text, call, store)
    assert store.scan_prefix(b"\xffmlx:") == []


@pytest.mark.parametrize("name, args, label", [
    ("get_schedule", (b"12345",), "schedule"), ("set_schedule_enabled", (b"1" * 17, True), "schedule"),
    ("get_cron_schedule", (b"1" * 15,), "cron schedule"), ("set_cron_schedule_enabled", (b"", False), "cron schedule"),
    ("get_trigger", (b"12345",), "trigger"), ("set_trigger_enabled", (b"1" * 15, True), "trigger"),
    ("fire_trigger", (b"1" * 17, b"", 0), "trigger"),
])
def test_id_lengths_come_before_the_slot(store, name, args, label):
    text = f"{label} id must be exactly 16 bytes"
    method = getattr(store, name)
    raises_exactly(OrvaneStoreError, text, method, *args)
    if len(args) > 1:  # a later argument that fails conversion wins over the id length
        with pytest.raises(TypeError):
            method(args[0], *([None] * (len(args) - 1)))
    tx = store.transaction()
    raises_exactly(OrvaneStoreError, text, method, *args)
    tx.rollback()
    store.close()
    raises_exactly(OrvaneStoreError, text, method, *args)


CALLS = [
    ("create_schedule", (b"h", b"p", 0)), ("get_schedule", (MISSING,)), ("set_schedule_enabled", (MISSING, True)),
    ("tick_schedules", (0, 1)), ("create_cron_schedule", ("not an expression", b"h", b"p", 0)),
    ("get_cron_schedule", (MISSING,)), ("list_cron_schedules", ()), ("set_cron_schedule_enabled", (MISSING, False)),
    ("tick_cron_schedules", (0, 1)), ("create_trigger", (b"", "manual", b"h", b"p")), ("get_trigger", (MISSING,)),
    ("list_triggers", ()), ("set_trigger_enabled", (MISSING, True)), ("fire_trigger", (MISSING, b"", 0)),
]


@pytest.mark.parametrize("name, args", CALLS)
def test_every_method_refuses_a_busy_or_closed_store(store, name, args):
    """Engine checks (the expression, the empty name) come after the slot's."""
    tx = store.transaction()
    raises_exactly(_native.StoreBusyError, "store is exclusively borrowed by an active transaction",
                   getattr(store, name), *args)
    tx.rollback()
    store.close()
    raises_exactly(_native.StoreClosedError, "store is closed", getattr(store, name), *args)


def test_mode_and_source_texts_come_before_the_slot(store):
    store.close()
    raises_exactly(OrvaneStoreError, "schedule mode must be 'once' or 'interval'",
                   store.create_schedule, b"h", b"p", 0, mode="daily")
    raises_exactly(OrvaneStoreError, "interval schedule requires every_ms",
                   store.create_schedule, b"h", b"p", 0, mode="interval")
    raises_exactly(OrvaneStoreError, "trigger source must be one of: manual, collection, stream, topic",
                   store.create_trigger, b"n", "file", b"h", b"p")
    with pytest.raises(OverflowError):
        store.tick_schedules(0, -1)


def test_engine_failures_keep_the_base_class(store_path):
    with Store.open(store_path, namespace_max_bytes=64) as store:
        with pytest.raises(OrvaneStoreError) as info:
            store.create_trigger(b"n", "manual", b"h", b"p" * 100)
        assert type(info.value) is OrvaneStoreError
        assert info.value.args[0].startswith("store error: store namespace quota exceeded")


# ---- once and interval ticks -----------------------------------------------------------------


def test_interval_ticks_fire_one_job_at_the_due_time(store):
    schedule_id = store.create_schedule(b"h", b"p", 1000, mode="interval", every_ms=500, available_at_ms=99)
    assert store.tick_schedules(2600, 10) == (1, 1)
    assert store.get_schedule(schedule_id)["next_run_ms"] == 3000
    assert store.tick_schedules(2600, 10) == (1, 0)
    [job] = store.list_jobs()
    assert (job["available_at_ms"], job["state"], job["idempotency_key"]) == (1000, "ready", None)
    assert store.job_history(job["id"]) == [(0, 2600, "submitted", b"scheduled")]


def test_tick_limits_fire_the_lowest_ids_and_scanned_counts_everything(store):
    due = sorted(store.create_schedule(b"h", b"p", 10) for _ in range(3))
    store.set_schedule_enabled(store.create_schedule(b"h", b"p", 0), False)
    store.create_schedule(b"h", b"p", 10**6)
    assert store.tick_schedules(50, 0) == (5, 0)
    assert store.tick_schedules(50, 2) == (5, 2)
    assert [store.get_schedule(i)["enabled"] for i in due] == [False, False, True]
    assert store.tick_schedules(50, 2) == (5, 1)
    assert len(store.list_jobs()) == 3


def test_a_once_schedule_enabled_again_fires_again_with_the_same_key(store):
    schedule_id = store.create_schedule(b"h", b"p", 1000, idempotency_key=b"k")
    assert store.tick_schedules(5000, 1) == (1, 1)
    assert store.get_schedule(schedule_id)["enabled"] is False
    assert store.tick_schedules(6000, 1) == (1, 0)
    assert store.set_schedule_enabled(schedule_id, True) is True
    assert store.get_schedule(schedule_id)["next_run_ms"] == 1000
    assert store.tick_schedules(7000, 1) == (1, 1)
    keys = [job["idempotency_key"] for job in store.list_jobs()]
    assert keys == [b"k" + be64(1000)] * 2


# ---- cron ticks ---------------------------------------------------------------------------------


def test_cron_catches_up_one_run_per_tick(store):
    cron_id = store.create_cron_schedule(EVERY_5, b"h", b"p", 0, idempotency_key=b"unused", available_at_ms=7)
    for due in (300000, 600000, 900000):
        assert store.tick_cron_schedules(1_000_000, 10) == (1, 1)
        cron = store.get_cron_schedule(cron_id)
        assert (cron["last_fired_at_ms"], cron["next_run_ms"]) == (due, due + 300000)
    assert store.tick_cron_schedules(1_000_000, 10) == (1, 0)
    assert store.get_cron_schedule(cron_id)["fire_count"] == 3
    jobs = jobs_by_time(store)
    assert [j["available_at_ms"] for j in jobs] == [300000, 600000, 900000]
    assert [j["idempotency_key"] for j in jobs] == [b"mlx:cron:" + cron_id + be64(t) for t in (300000, 600000, 900000)]
    assert store.job_history(jobs[0]["id"]) == [(0, 1_000_000, "submitted", b"")]


def test_cron_limits_disabling_and_listing_order(store):
    late = store.create_cron_schedule("*/2 * * * *", b"h", b"p", 0)   # 120000
    early = store.create_cron_schedule("* * * * *", b"h", b"p", 0)    # 60000
    assert [c["id"] for c in store.list_cron_schedules()] == [early, late]
    assert store.tick_cron_schedules(120000, 0) == (2, 0)
    assert store.tick_cron_schedules(120000, 1) == (2, 1)
    assert store.get_cron_schedule(early)["fire_count"] == 1
    assert store.set_cron_schedule_enabled(late, False) is True
    assert store.tick_cron_schedules(120000, 5) == (2, 1)   # the early one's second run; the late one is off
    assert store.set_cron_schedule_enabled(late, True) is True
    assert store.get_cron_schedule(late)["next_run_ms"] == 120000
    assert store.tick_cron_schedules(120000, 5) == (2, 1)


def test_cron_ticks_enqueue_no_run_twice(store):
    cron_id = store.create_cron_schedule(EVERY_5, b"h", b"p", 0)
    assert store.tick_cron_schedules(300000, 5) == (1, 1)
    assert store.tick_cron_schedules(300000, 5) == (1, 0)
    assert len(store.list_jobs()) == 1
    # A finished run's job does not stop the next run.
    job = store.claim_job(300000, 10)
    store.complete_job(job["id"], job["lease_generation"], 300001)
    assert store.tick_cron_schedules(600000, 5) == (1, 1)
    assert store.get_cron_schedule(cron_id)["fire_count"] == 2


# ---- triggers ---------------------------------------------------------------------------------------


def test_trigger_payloads_counts_and_disabled_fires(store):
    trigger_id = store.create_trigger(b"n", "stream", b"h", b"tmpl", source_name=b"s", deadline_ms=1000)
    first = store.fire_trigger(trigger_id, b"", 5000)
    second = store.fire_trigger(trigger_id, b"event", 3000)
    assert store.get_job(first)["payload"] == b"tmpl" and store.get_job(second)["payload"] == b"event"
    assert store.get_job(first)["deadline_ms"] == 1000
    assert store.job_history(first) == [(0, 5000, "submitted", b"transactional")]
    trigger = store.get_trigger(trigger_id)
    assert (trigger["fire_count"], trigger["last_fired_at_ms"]) == (2, 3000)

    assert store.set_trigger_enabled(trigger_id, False) is True
    keys = store.scan_prefix(b"\xffmlx:job:")
    assert store.fire_trigger(trigger_id, b"e", 9000) is None
    assert store.scan_prefix(b"\xffmlx:job:") == keys
    assert store.get_trigger(trigger_id)["fire_count"] == 2
    assert store.set_trigger_enabled(trigger_id, True) is True
    assert len(store.fire_trigger(trigger_id, b"e", 9000)) == 16


def test_trigger_repeats_under_an_idempotency_key(store):
    trigger_id = store.create_trigger(b"n", "manual", b"h", b"p", idempotency_key=[1, 2])
    first = store.fire_trigger(trigger_id, b"", 1)
    assert store.fire_trigger(trigger_id, b"other", 2) == first
    assert store.get_trigger(trigger_id)["fire_count"] == 2
    assert store.get_job(first)["idempotency_key"] == b"\x01\x02"
    job = store.claim_job(3, 10)
    store.complete_job(job["id"], job["lease_generation"], 4)
    assert store.fire_trigger(trigger_id, b"", 5) not in (None, first)
    assert store.get_trigger(trigger_id)["fire_count"] == 3


def test_triggers_list_by_name_bytes_then_id(store):
    ids = {name: store.create_trigger(name, "manual", b"h", b"p") for name in (b"b", b"ab")}
    twins = sorted(store.create_trigger(b"a", "manual", b"h", b"p") for _ in range(2))
    assert [t["id"] for t in store.list_triggers()] == twins + [ids[b"ab"], ids[b"b"]]


# ---- stored state ---------------------------------------------------------------------------------


def test_everything_survives_a_reopen(store_path):
    with Store.open(store_path) as store:
        schedule_id = store.create_schedule(b"h", b"p", 100, mode="interval", every_ms=100)
        cron_id = store.create_cron_schedule(EVERY_5, b"h", b"p", 0)
        trigger_id = store.create_trigger(b"n", "topic", b"h", b"p", source_name=b"t")
        assert store.tick_schedules(150, 5) == (1, 1) and store.tick_cron_schedules(300000, 5) == (1, 1)
        store.fire_trigger(trigger_id, b"", 7)
        before = (store.get_schedule(schedule_id), store.list_cron_schedules(), store.list_triggers())
    with Store.open(store_path) as store:
        assert (store.get_schedule(schedule_id), store.list_cron_schedules(), store.list_triggers()) == before
        assert store.tick_schedules(150, 5) == (1, 0) and store.tick_cron_schedules(300000, 5) == (1, 0)
        assert store.tick_schedules(200, 5) == (1, 1) and store.tick_cron_schedules(600000, 5) == (1, 1)
        assert store.get_cron_schedule(cron_id)["fire_count"] == 2
        assert len(store.list_jobs()) == 5


@pytest.mark.parametrize("prefix, calls, text", [
    (b"\xffmlx:schedule:data:", ["get_schedule", "tick_schedules"], "job record is corrupt or unsupported"),
    (b"\xffmlx:cron:data:", ["get_cron_schedule", "list_cron_schedules", "tick_cron_schedules"],
     "cron schedule record is corrupt"),
    (b"\xffmlx:trigger:data:", ["get_trigger", "list_triggers", "fire_trigger", "set_trigger_enabled"],
     "trigger record is corrupt"),
])
def test_undecodable_records_reach_python_with_their_text(store_path, prefix, calls, text):
    write_store_file(store_path, [(prefix + MISSING, b"\x01" + MISSING)])
    args = {"get_schedule": (MISSING,), "tick_schedules": (0, 5), "get_cron_schedule": (MISSING,),
            "list_cron_schedules": (), "tick_cron_schedules": (0, 5), "get_trigger": (MISSING,),
            "list_triggers": (), "fire_trigger": (MISSING, b"", 0), "set_trigger_enabled": (MISSING, True)}
    with Store.open(store_path) as store:
        for name in calls:
            raises_exactly(OrvaneStoreError, text, getattr(store, name), *args[name])


# ---- cron next runs against croniter ---------------------------------------------------------------

# Fields drawn from: no 7 for Sunday, no single value with a step, and times from 1970 on, which croniter reads
# as this store does.
MINUTES = ["*", "0", "*/15", "10-50/20", "0,30", "59"]
HOURS = ["*", "3", "*/6", "9-17", "0,12"]
DAYS = ["*", "1", "13", "1-7", "*/10", "29", "31", "1-31", "*/1"]
MONTHS = ["*", "2", "1-6", "*/3", "12"]
WEEKDAYS = ["*", "5", "1-5", "0,6", "0", "0-6"]
EVERY_DAY = {"1-31", "*/1", "0-6"}


def dialects_differ(day, weekday):
    """Whether croniter's answer may differ from the store's for these day fields.

    In this store a day field is restricted whenever its text is not exactly "*", even when it allows every day
    ("1-31", "*/1", "0-6"); when both day fields are restricted a day matches either of them. croniter reads a
    field that allows every day as "*", so with the other day field restricted it keeps only that field's days.
    """
    return (day in EVERY_DAY and weekday != "*") or (weekday in EVERY_DAY and day != "*")


def test_next_runs_agree_with_croniter(store):
    croniter_module = pytest.importorskip("croniter")
    croniter = croniter_module.croniter
    compared = 0
    rng = random.Random(20240611)
    for _ in range(400):
        fields = [rng.choice(f) for f in (MINUTES, HOURS, DAYS, MONTHS, WEEKDAYS)]
        if dialects_differ(fields[2], fields[4]):
            continue
        expression = " ".join(fields)
        after_s = rng.randrange(0, 4_102_444_800)  # 1970 to 2100, whole seconds
        start = datetime.datetime.fromtimestamp(after_s, datetime.timezone.utc)
        try:
            expected = int(croniter(expression, start).get_next(float)) * 1000
        except croniter_module.CroniterBadDateError:
            # croniter gives up on 31 February, also beside a weekday, whose Fridays this store finds; the
            # C++ cron tests hold known answers for such expressions.
            continue
        cron_id = store.create_cron_schedule(expression, b"h", b"p", after_s * 1000)
        assert store.get_cron_schedule(cron_id)["next_run_ms"] == expected, (expression, after_s)
        compared += 1
    assert compared >= 200
