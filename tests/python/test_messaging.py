"""Stream and topic methods of Store: appends, reads by offset, the tail, and
topic subscription cursors; argument conversion against the slot states."""

import pytest

from orvane_store import _native

from helpers import raises_exactly, write_store_file

Store = _native.Store
OrvaneStoreError = _native.OrvaneStoreError

EMPTY_NAME = "stream/topic/subscription name must not be empty"


def component(name):
    return len(name).to_bytes(4, "big") + name


def entry_key(stream, offset):
    return b"\xffmlx:stream:" + component(stream) + b":e:" + offset.to_bytes(8, "big")


def entry_value(payload):
    return b"\x01" + len(payload).to_bytes(4, "little") + payload


def counter_key(stream):
    return b"\xffmlx:stream:" + component(stream) + b":next"


def cursor_key(topic, subscription):
    return b"\xffmlx:sub:" + component(topic) + component(subscription)


@pytest.fixture
def five(store):
    """A store whose stream b"s" holds b"p0" .. b"p4"."""
    for i in range(5):
        assert store.append_stream(b"s", b"p%d" % i) == i
    return store


def test_text_signatures():
    expected = {
        "append_stream": "($self, name, payload)",
        "publish_topic": "($self, name, payload)",
        "read_stream": "($self, name, offset=0, limit=100)",
        "read_topic": "($self, name, offset=0, limit=100)",
        "stream_tail_offset": "($self, name)",
        "poll_topic": "($self, topic, subscription, limit=100)",
        "acknowledge_topic_through": "($self, topic, subscription, offset)",
        "reset_topic_subscription": "($self, topic, subscription, next_offset)",
        "topic_subscription_offset": "($self, topic, subscription)",
    }
    for name, sig in expected.items():
        method = getattr(Store, name)
        assert method.__text_signature__ == sig, name
        assert method.__doc__ is None, name


def test_stream_and_topic_are_one_log(store):
    assert store.stream_tail_offset(b"log") is None
    assert store.append_stream(b"log", b"first") == 0
    assert store.stream_tail_offset(b"log") == 0
    assert store.append_stream(b"log", b"") == 1
    assert store.publish_topic(b"log", b"third") == 2
    entries = store.read_topic(b"log")
    assert entries == [(0, b"first"), (1, b""), (2, b"third")]
    assert type(entries) is list and all(type(e) is tuple and type(e[1]) is bytes for e in entries)
    assert store.read_stream(b"log") == entries
    assert store.get(entry_key(b"log", 1)) == b"\x01\x00\x00\x00\x00"
    assert store.get(counter_key(b"log")) == (3).to_bytes(8, "little")
    assert store.stream_tail_offset(b"log") == 2


@pytest.mark.parametrize("args, kwargs, offsets", [
    ((), {}, [0, 1, 2, 3, 4]),
    ((2, 2), {}, [2, 3]),
    ((), {"limit": 2}, [0, 1]),
    ((), {"offset": 4}, [4]),
    ((5,), {}, []),
    ((2 ** 64 - 1, 2 ** 64 - 1), {}, []),
    ((0, 0), {}, []),
    ((True, True), {}, [1]),  # bools count as integers
])
def test_read_windows(five, args, kwargs, offsets):
    expected = [(o, b"p%d" % o) for o in offsets]
    assert five.read_stream(b"s", *args, **kwargs) == expected
    assert five.read_topic(b"s", *args, **kwargs) == expected


def test_cursor_rules(five):
    assert five.topic_subscription_offset(b"s", b"sub") == 0
    assert five.poll_topic(b"s", b"sub", 2) == [(0, b"p0"), (1, b"p1")]
    assert five.poll_topic(b"s", b"sub", 2) == [(0, b"p0"), (1, b"p1")]
    assert five.acknowledge_topic_through(b"s", b"sub", 4) == 5
    assert five.poll_topic(b"s", b"sub") == []
    assert five.acknowledge_topic_through(b"s", b"sub", 4) == 5
    raises_exactly(OrvaneStoreError, "subscription cursor cannot regress from 5 to 2",
                   five.acknowledge_topic_through, b"s", b"sub", 1)
    raises_exactly(OrvaneStoreError, "stream offset exhausted",
                   five.acknowledge_topic_through, b"s", b"sub", 2 ** 64 - 1)
    assert five.topic_subscription_offset(b"s", b"sub") == 5
    assert five.reset_topic_subscription(b"s", b"sub", 3) is None
    assert five.poll_topic(topic=b"s", subscription=b"sub") == [(3, b"p3"), (4, b"p4")]
    assert five.reset_topic_subscription(b"s", b"sub", 1000) is None
    assert five.poll_topic(b"s", b"sub") == []
    assert five.reset_topic_subscription(b"s", b"sub", 0) is None
    assert five.topic_subscription_offset(b"s", b"sub") == 0
    assert five.get(cursor_key(b"s", b"sub")) == bytes(8)
    # Another subscription, or a topic never published, starts at 0.
    assert five.topic_subscription_offset(b"s", b"other") == 0
    assert five.topic_subscription_offset(b"never", b"sub") == 0


def test_reopen_keeps_entries_and_cursors(store_path):
    store = Store.open(store_path)
    store.publish_topic(b"t", b"a")
    store.publish_topic(b"t", b"b")
    store.acknowledge_topic_through(b"t", b"sub", 0)
    store.close()
    store = Store.open(store_path)
    assert store.poll_topic(b"t", b"sub") == [(1, b"b")]
    assert store.append_stream(b"t", b"c") == 2
    store.close()


# ---- errors -----------------------------------------------------------------------

CALLS = {
    "append_stream": lambda s, n, sub: s.append_stream(n, b"x"),
    "publish_topic": lambda s, n, sub: s.publish_topic(n, b"x"),
    "read_stream": lambda s, n, sub: s.read_stream(n),
    "read_topic": lambda s, n, sub: s.read_topic(n, 0, 0),
    "stream_tail_offset": lambda s, n, sub: s.stream_tail_offset(n),
    "poll_topic": lambda s, n, sub: s.poll_topic(n, sub, 0),
    "acknowledge_topic_through": lambda s, n, sub: s.acknowledge_topic_through(n, sub, 1),
    "reset_topic_subscription": lambda s, n, sub: s.reset_topic_subscription(n, sub, 1),
    "topic_subscription_offset": lambda s, n, sub: s.topic_subscription_offset(n, sub),
}
SUBSCRIBING = ["poll_topic", "acknowledge_topic_through", "reset_topic_subscription", "topic_subscription_offset"]


@pytest.mark.parametrize("method", CALLS)
def test_empty_names(store, method):
    raises_exactly(OrvaneStoreError, EMPTY_NAME, CALLS[method], store, b"", b"sub")
    if method in SUBSCRIBING:
        raises_exactly(OrvaneStoreError, EMPTY_NAME, CALLS[method], store, b"t", b"")
    assert store.scan_prefix(b"\xffmlx:") == []


@pytest.mark.parametrize("method", CALLS)
def test_slot_states_come_after_conversion_and_before_names(store, method):
    call = CALLS[method]
    txn = store.transaction()
    raises_exactly(_native.StoreBusyError, "store is exclusively borrowed by an active transaction",
                   call, store, b"", b"")
    with pytest.raises(TypeError, match=r"^argument '(name|topic)': 'str' object is not an instance of 'bytes'$"):
        call(store, "t", b"sub")
    txn.rollback()
    store.close()
    raises_exactly(_native.StoreClosedError, "store is closed", call, store, b"", b"")
    with pytest.raises(TypeError, match=r"^argument '(name|topic)': 'bytearray' object is not an instance"):
        call(store, bytearray(b"t"), b"sub")
    if method in SUBSCRIBING:
        with pytest.raises(TypeError, match=r"^argument 'subscription': 'memoryview' object is not an instance"):
            call(store, b"t", memoryview(b"sub"))


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("call, exc_type, message", [
    (lambda s: s.read_stream(b"s", -1), OverflowError, None),
    (lambda s: s.read_stream(b"s", 0, 2 ** 64), OverflowError, None),
    (lambda s: s.acknowledge_topic_through(b"s", b"sub", -1), OverflowError, None),
    (lambda s: s.reset_topic_subscription(b"s", b"sub", 2 ** 64), OverflowError, None),
    (lambda s: s.poll_topic(b"s", b"sub", -1), OverflowError, None),
    # The first argument that fails decides.
    (lambda s: s.read_stream("s", -1), TypeError, "argument 'name': 'str' object is not an instance of 'bytes'"),
    (lambda s: s.read_stream(b"s", None, -1), TypeError, "argument 'offset': 'NoneType' object cannot be interpreted as an integer"),
    (lambda s: s.poll_topic(b"", b"", 1.5), TypeError, "argument 'limit': 'float' object cannot be interpreted as an integer"),
    (lambda s: s.append_stream(b"s", "x"), TypeError, "argument 'payload': 'str' object is not an instance of 'bytes'"),
    (lambda s: s.read_stream(), TypeError, "Store.read_stream() missing 1 required positional argument: 'name'"),
    (lambda s: s.read_stream(b"s", count=1), TypeError, "Store.read_stream() got an unexpected keyword argument 'count'"),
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


def test_bytes_subclasses_and_index_objects_are_accepted(store):
    assert store.append_stream(BytesSub(b"s"), BytesSub(b"payload")) == 0
    assert store.read_stream(b"s", Index(0), Index(1)) == [(0, b"payload")]
    assert store.acknowledge_topic_through(BytesSub(b"s"), BytesSub(b"sub"), Index(7)) == 8


def test_stored_corruption(store_path):
    write_store_file(store_path, [
        (counter_key(b"c"), b"\x00" * 7),
        (entry_key(b"c", 0), entry_value(b"kept")),
        (entry_key(b"e", 0), entry_value(b"ok")),
        (entry_key(b"e", 1), b"\x02\x00\x00\x00\x00"),
        (entry_key(b"m", 3), entry_value(b"three")),
        (entry_key(b"m", 1)[:-1], b""),
        (cursor_key(b"e", b"sub"), b"\x05"),
    ])
    store = Store.open(store_path)
    raises_exactly(OrvaneStoreError, "stream metadata is corrupt", store.append_stream, b"c", b"x")
    raises_exactly(OrvaneStoreError, "stream metadata is corrupt", store.stream_tail_offset, b"c")
    assert store.read_stream(b"c") == [(0, b"kept")]  # reads never look at the counter
    raises_exactly(OrvaneStoreError, "stream entry is corrupt or unsupported", store.read_stream, b"e")
    assert store.read_stream(b"e", 0, 1) == [(0, b"ok")]
    assert store.read_stream(b"e", 2) == []
    # A malformed key below the first offset asked for fails the read.
    raises_exactly(OrvaneStoreError, "stream metadata is corrupt", store.read_stream, b"m", 3)
    raises_exactly(OrvaneStoreError, "stream metadata is corrupt", store.poll_topic, b"e", b"sub", 0)
    assert store.reset_topic_subscription(b"e", b"sub", 1) is None
    assert store.topic_subscription_offset(b"e", b"sub") == 1
    store.close()


def test_engine_failure_is_a_plain_store_error(tmp_path):
    store = Store.open(str(tmp_path / "q.orvane"), namespace_max_bytes=1000)
    assert store.append_stream(b"s", b"small") == 0
    with pytest.raises(OrvaneStoreError) as exc:
        store.append_stream(b"s", b"x" * 2000)
    assert type(exc.value) is OrvaneStoreError
    assert exc.value.args[0].startswith("store error: store namespace quota exceeded")
    assert store.stream_tail_offset(b"s") == 0
    assert store.append_stream(b"s", b"again") == 1
    store.close()
