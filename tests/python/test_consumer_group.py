"""Consumer group methods of Store: claims, acknowledgements, resets and state
dicts; argument conversion against the slot states."""

import pytest

from orvane_store import _native

from helpers import keys_under, raises_exactly, write_store_file

Store = _native.Store
OrvaneStoreError = _native.OrvaneStoreError

GROUPS = b"\xffmlx:cg:state:"
EMPTY_NAME = "stream/group/consumer names cannot be empty"
IDLE = {"next_offset": 0, "leased_offset": None, "lease_until_ms": 0, "lease_generation": 0, "owner": b""}


def group_key(stream, group):
    return GROUPS + len(stream).to_bytes(4, "big") + stream + len(group).to_bytes(4, "big") + group


@pytest.fixture
def five(store):
    """A store whose stream b"s" holds b"p0" .. b"p4"."""
    for i in range(5):
        store.append_stream(b"s", b"p%d" % i)
    return store


def test_text_signatures():
    expected = {
        "consumer_group_claim": "($self, stream, group, consumer, now_ms, lease_duration_ms)",
        "consumer_group_ack": "($self, stream, group, consumer, offset, lease_generation)",
        "consumer_group_nack": "($self, stream, group, consumer, offset, lease_generation)",
        "consumer_group_reset": "($self, stream, group, next_offset)",
        "consumer_group_state": "($self, stream, group)",
    }
    for name, sig in expected.items():
        method = getattr(Store, name)
        assert method.__text_signature__ == sig, name
        assert method.__doc__ is None, name


def test_claim_ack_cycle_and_dict_shapes(five):
    state = five.consumer_group_state(b"s", b"g")
    assert list(state.items()) == list(IDLE.items())
    assert five.consumer_group_claim(b"empty", b"g", b"c", 0, 10) is None
    assert keys_under(five, GROUPS) == []  # neither reads nor claims over nothing create a group

    delivery = five.consumer_group_claim(b"s", b"g", b"c", 1000, 500)
    assert list(delivery.items()) == [("offset", 0), ("payload", b"p0"), ("lease_generation", 1),
                                      ("lease_until_ms", 1500)]
    assert list(five.consumer_group_state(b"s", b"g").items()) == [
        ("next_offset", 0), ("leased_offset", 0), ("lease_until_ms", 1500), ("lease_generation", 1),
        ("owner", b"c")]
    assert five.consumer_group_claim(b"s", b"g", b"c", 1499, 500) is None  # the holder waits too
    assert five.consumer_group_ack(b"s", b"g", b"c", delivery["offset"], delivery["lease_generation"]) is None
    assert five.consumer_group_state(b"s", b"g") == dict(IDLE, next_offset=1, lease_generation=1)

    again = five.consumer_group_claim(stream=b"s", group=b"g", consumer=b"d", now_ms=-20, lease_duration_ms=5)
    assert again == {"offset": 1, "payload": b"p1", "lease_generation": 2, "lease_until_ms": -15}
    assert five.consumer_group_nack(b"s", b"g", b"d", 1, 2) is None
    assert five.consumer_group_claim(b"s", b"g", b"d", 0, 0)["lease_generation"] == 3
    assert five.consumer_group_reset(b"s", b"g", 4) is None
    assert five.consumer_group_state(b"s", b"g") == dict(IDLE, next_offset=4, lease_generation=3)


@pytest.mark.parametrize("lease, now", [(2 ** 63, 0), (2 ** 64 - 1, 0), (1, 2 ** 63 - 1)])
def test_lease_end_overflow(five, lease, now):
    raises_exactly(OrvaneStoreError, "time value overflow", five.consumer_group_claim, b"s", b"g", b"c", now, lease)
    assert five.consumer_group_claim(b"empty", b"g", b"c", now, lease) is None  # checked only with an entry
    assert keys_under(five, GROUPS) == []


def test_settle_errors(five):
    raises_exactly(OrvaneStoreError, "group has no active lease", five.consumer_group_ack, b"s", b"g", b"c", 0, 0)
    five.consumer_group_claim(b"s", b"g", b"c", 0, 100)
    five.consumer_group_claim(b"s", b"g", b"c", 100, 100)  # taken over by its holder: generation 2
    raises_exactly(OrvaneStoreError, "lease owner mismatch", five.consumer_group_ack, b"s", b"g", b"x", 5, 5)
    raises_exactly(OrvaneStoreError, "lease generation mismatch: expected 2, provided 1",
                   five.consumer_group_ack, b"s", b"g", b"c", 5, 1)
    raises_exactly(OrvaneStoreError, "leased offset mismatch: expected 0, provided 1",
                   five.consumer_group_nack, b"s", b"g", b"c", 1, 2)
    assert five.consumer_group_state(b"s", b"g")["owner"] == b"c"


def test_groups_read_topics_and_survive_reopen(store_path):
    store = Store.open(store_path)
    store.publish_topic(b"t", b"a")
    d = store.consumer_group_claim(b"t", b"g", b"c", 0, 10)
    store.consumer_group_ack(b"t", b"g", b"c", d["offset"], d["lease_generation"])
    store.consumer_group_claim(b"t", b"h", b"c", 0, 10)
    store.close()
    store = Store.open(store_path)
    assert store.consumer_group_state(b"t", b"g") == dict(IDLE, next_offset=1, lease_generation=1)
    assert store.consumer_group_state(b"t", b"h")["leased_offset"] == 0
    store.close()


# ---- errors -----------------------------------------------------------------------

CALLS = {
    "consumer_group_claim": lambda s, st, g, c: s.consumer_group_claim(st, g, c, 0, 1),
    "consumer_group_ack": lambda s, st, g, c: s.consumer_group_ack(st, g, c, 0, 1),
    "consumer_group_nack": lambda s, st, g, c: s.consumer_group_nack(st, g, c, 0, 1),
    "consumer_group_reset": lambda s, st, g, c: s.consumer_group_reset(st, g, 0),
    "consumer_group_state": lambda s, st, g, c: s.consumer_group_state(st, g),
}
WITH_CONSUMER = ["consumer_group_claim", "consumer_group_ack", "consumer_group_nack"]


@pytest.mark.parametrize("method", CALLS)
def test_empty_names_and_corrupt_records(store_path, method):
    write_store_file(store_path, [(group_key(b"s", b"bad"), b"\x01" + bytes(29) + b"x")])
    store = Store.open(store_path)
    call = CALLS[method]
    raises_exactly(OrvaneStoreError, EMPTY_NAME, call, store, b"", b"g", b"c")
    raises_exactly(OrvaneStoreError, EMPTY_NAME, call, store, b"s", b"", b"c")
    if method in WITH_CONSUMER:
        raises_exactly(OrvaneStoreError, EMPTY_NAME, call, store, b"s", b"bad", b"")
    raises_exactly(OrvaneStoreError, "consumer-group record is corrupt", call, store, b"s", b"bad", b"c")
    assert store.get(group_key(b"s", b"bad")) == b"\x01" + bytes(29) + b"x"
    store.close()


@pytest.mark.parametrize("method", CALLS)
def test_slot_states_come_after_conversion_and_before_names(store, method):
    call = CALLS[method]
    txn = store.transaction()
    raises_exactly(_native.StoreBusyError, "store is exclusively borrowed by an active transaction",
                   call, store, b"", b"", b"")
    with pytest.raises(TypeError, match=r"^argument 'stream': 'str' object is not an instance of 'bytes'$"):
        call(store, "s", b"g", b"c")
    txn.rollback()
    store.close()
    raises_exactly(_native.StoreClosedError, "store is closed", call, store, b"", b"", b"")
    with pytest.raises(TypeError, match=r"^argument 'group': 'bytearray' object is not an instance"):
        call(store, b"s", bytearray(b"g"), b"c")


@pytest.mark.parametrize("call, exc_type, message", [
    (lambda s: s.consumer_group_claim(b"s", b"g", b"c", 0, -1), OverflowError, None),
    (lambda s: s.consumer_group_claim(b"s", b"g", b"c", 0, 2 ** 64), OverflowError, None),
    (lambda s: s.consumer_group_claim(b"s", b"g", b"c", 2 ** 63, 0), OverflowError, None),
    (lambda s: s.consumer_group_claim(b"s", b"g", b"c", -2 ** 63 - 1, 0), OverflowError, None),
    (lambda s: s.consumer_group_ack(b"s", b"g", b"c", -1, 0), OverflowError, None),
    (lambda s: s.consumer_group_nack(b"s", b"g", b"c", 0, 2 ** 64), OverflowError, None),
    (lambda s: s.consumer_group_reset(b"s", b"g", -1), OverflowError, None),
    # The first argument that fails decides.
    (lambda s: s.consumer_group_claim(b"s", b"g", "c", "x", -1), TypeError,
     "argument 'consumer': 'str' object is not an instance of 'bytes'"),
    (lambda s: s.consumer_group_claim(b"s", b"g", b"c", None, -1), TypeError,
     "argument 'now_ms': 'NoneType' object cannot be interpreted as an integer"),
    (lambda s: s.consumer_group_ack(b"", b"", b"", 1.0, -1), TypeError,
     "argument 'offset': 'float' object cannot be interpreted as an integer"),
    (lambda s: s.consumer_group_state(b"s"), TypeError,
     "Store.consumer_group_state() missing 1 required positional argument: 'group'"),
])
def test_conversion_errors(store, call, exc_type, message):
    store.close()  # conversion comes before the slot state
    with pytest.raises(exc_type) as exc:
        call(store)
    assert type(exc.value) is exc_type
    if message is not None:
        assert str(exc.value) == message
    else:
        assert "argument" not in str(exc.value)


def test_stream_errors_are_wrapped(store_path):
    stream = b"\xffmlx:stream:" + (1).to_bytes(4, "big") + b"s"
    write_store_file(store_path, [(stream + b":e:" + bytes(8), b"\x02\x00\x00\x00\x00")])
    store = Store.open(store_path)
    raises_exactly(OrvaneStoreError, "messaging error: stream entry is corrupt or unsupported",
                   store.consumer_group_claim, b"s", b"g", b"c", 0, 1)
    assert keys_under(store, GROUPS) == []
    store.close()
