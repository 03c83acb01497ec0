"""Argument binding and conversion, shared by every method of the module.

The core methods exercise the binder and the byte-string, path, text, bool and u64 converters; the other
converters are reached through the domain methods that use them (skipped until those areas are built).
"""
import os
import pathlib

import pytest

from orvane_store import _native


def method_or_skip(cls, name):
    if not hasattr(cls, name):
        pytest.skip(f"{cls.__name__}.{name} is not built")
    return getattr(cls, name)


BINDING_ERRORS = [
    ("missing one", lambda s, t: s.get(), "Store.get() missing 1 required positional argument: 'key'"),
    ("missing two", lambda s, t: s.put(),
     "Store.put() missing 2 required positional arguments: 'key' and 'value'"),
    ("missing three", lambda s, t: t.__exit__(),
     "Transaction.__exit__() missing 3 required positional arguments: "
     "'exc_type', '_exc_value' and '_traceback'"),
    ("missing after a keyword", lambda s, t: s.put(value=b"v"),
     "Store.put() missing 1 required positional argument: 'key'"),
    ("unexpected keyword", lambda s, t: s.get(b"k", other=1),
     "Store.get() got an unexpected keyword argument 'other'"),
    ("keyword and position", lambda s, t: s.get(b"k", key=b"k"),
     "Store.get() got multiple values for argument 'key'"),
    ("surplus, all required", lambda s, t: s.get(b"a", b"b"),
     "Store.get() takes 1 positional arguments but 2 were given"),
    ("surplus on no parameters", lambda s, t: s.flush(1),
     "Store.flush() takes no arguments (1 given)"),
    ("keyword-only given by position", lambda s, t: _native.Store.open("x", "data"),
     "Store.open() takes 1 positional arguments but 2 were given"),
    ("keyword on a method without parameters", lambda s, t: t.commit(now=1),
     "Transaction.commit() takes no keyword arguments"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in BINDING_ERRORS], ids=[c[0] for c in BINDING_ERRORS])
def test_binding_errors(tmp_path, call, message):
    store = _native.Store.open(str(tmp_path / "s"))
    tx = store.transaction()
    with pytest.raises(TypeError) as info:
        call(store, tx)
    assert str(info.value) == message
    assert type(info.value) is TypeError
    tx.rollback()


def test_surplus_with_optional_positional_parameters(store):
    chunk = method_or_skip(_native.Store, "get_object_chunk")
    with pytest.raises(TypeError, match=r"^Store\.get_object_chunk\(\) takes from 1 to 3 positional arguments "
                                        r"but 4 were given$"):
        chunk(store, b"i", 0, 1, 2)


def test_keywords_bind_by_name(store):
    store.put(value=b"v", key=b"k")
    assert store.get(key=b"k") == b"v"


def test_binding_errors_come_before_slot_state(store):
    store.close()
    with pytest.raises(TypeError, match="missing 1 required"):
        store.get()
    with pytest.raises(TypeError, match="argument 'key'"):
        store.get("k")


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("value, message", [
    (bytearray(b"k"), "'bytearray' object is not an instance of 'bytes'"),
    (memoryview(b"k"), "'memoryview' object is not an instance of 'bytes'"),
    ("k", "'str' object is not an instance of 'bytes'"),
    (None, "'None' is not an instance of 'bytes'"),
    (1, "'int' object is not an instance of 'bytes'"),
])
def test_exact_bytes_refused(store, value, message):
    with pytest.raises(TypeError) as info:
        store.get(value)
    assert str(info.value) == "argument 'key': " + message


def test_exact_bytes_accepts_a_subclass(store):
    store.put(BytesSub(b"k"), BytesSub(b"v"))
    assert store.get(BytesSub(b"k")) == b"v"
    assert type(store.get(b"k")) is bytes


def test_conversion_stops_at_the_first_failing_argument(store):
    with pytest.raises(TypeError, match="^argument 'key': "):
        store.put("k", "v")
    with pytest.raises(TypeError, match="^argument 'value': "):
        store.put(b"k", "v")
    assert store.get(b"k") is None


class FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


def test_path_accepts_str_and_path_objects(tmp_path):
    for path in (str(tmp_path / "a"), tmp_path / "b", FsPath(str(tmp_path / "c"))):
        _native.Store.open(path).close()
        assert os.path.exists(os.fspath(path))


@pytest.mark.parametrize("path, exc, message", [
    (b"/tmp/x", TypeError, "argument 'path': 'bytes' object is not an instance of 'str'"),
    (FsPath(b"/tmp/x"), TypeError, "argument 'path': 'bytes' object is not an instance of 'str'"),
    (1, TypeError, "argument 'path': expected str, bytes or os.PathLike object, not int"),
    (None, TypeError, "argument 'path': expected str, bytes or os.PathLike object, not NoneType"),
])
def test_path_refused(path, exc, message):
    with pytest.raises(exc) as info:
        _native.Store.open(path)
    assert str(info.value) == message


def test_path_with_a_nul_byte_is_refused_before_any_file_call(tmp_path):
    target = tmp_path / "a"
    for call in (_native.Store.open, _native.Store.verify):
        with pytest.raises(_native.IoError) as info:
            call(str(target) + "\0suffix")
        assert info.value.args == ("I/O error: path contains an interior NUL byte",)
    assert not target.exists()
    assert list(tmp_path.iterdir()) == []


def test_path_that_the_file_system_encoding_cannot_hold(tmp_path):
    with pytest.raises(UnicodeEncodeError):
        _native.Store.open(str(tmp_path / "bad\ud800"))


def test_type_errors_are_renamed_only_when_exactly_type_error(tmp_path):
    class Refusal(TypeError):
        pass

    class Raises:
        def __init__(self, exc):
            self.exc = exc

        def __fspath__(self):
            try:
                raise KeyError("inner")
            except KeyError as cause:
                raise self.exc from cause

    with pytest.raises(TypeError) as info:
        _native.Store.open(Raises(TypeError("boom")))
    assert type(info.value) is TypeError
    assert str(info.value) == "argument 'path': boom"
    assert isinstance(info.value.__cause__, KeyError)  # the original's cause is carried over

    with pytest.raises(Refusal) as info:
        _native.Store.open(Raises(Refusal("as is")))
    assert str(info.value) == "as is"

    with pytest.raises(ValueError, match="^unchanged$"):
        _native.Store.open(Raises(ValueError("unchanged")))


# The cause of the TypeError that names an argument. The messaging, job, scheduling and workflow methods
# (Store and Transaction) make the conversion's TypeError itself the cause; the core, collection and object
# methods take over the conversion error's own cause, which these conversions do not have.
NOT_BYTES = "'bytearray' object is not an instance of 'bytes'"
NOT_INT = "'str' object cannot be interpreted as an integer"
ARGUMENT_CAUSES = [
    ("queue", lambda s, t: s.push_queue("q", b"p"), "name", "'str' object is not an instance of 'bytes'", True),
    ("stream", lambda s, t: s.append_stream(b"s", None), "payload", "'None' is not an instance of 'bytes'", True),
    ("topic", lambda s, t: s.poll_topic(b"t", b"sub", limit="1"), "limit", NOT_INT, True),
    ("consumer group", lambda s, t: s.consumer_group_state(b"s", bytearray(b"g")), "group", NOT_BYTES, True),
    ("outbox", lambda s, t: s.ack_outbox_event("1", b"n"), "tx_id", NOT_INT, True),
    ("change feed", lambda s, t: s.changes_after(after_tx_id="0"), "after_tx_id", NOT_INT, True),
    ("rpc", lambda s, t: s.submit_rpc_request(b"m", b"p", "0"), "created_at_ms", NOT_INT, True),
    ("job id", lambda s, t: s.get_job(bytearray(16)), "id", NOT_BYTES, True),
    ("job time", lambda s, t: s.submit_job(b"h", b"", 1.5), "now_ms",
     "'float' object cannot be interpreted as an integer", True),
    ("job handlers", lambda s, t: s.claim_job(0, 1, handlers=None), "handlers",
     "'None' is not an instance of 'Sequence'", True),
    ("schedule", lambda s, t: s.create_schedule(b"h", b"p", 0, mode=b"once"), "mode",
     "'bytes' object is not an instance of 'str'", True),
    ("cron", lambda s, t: s.create_cron_schedule(b"* * * * *", b"h", b"p", 0), "expression",
     "'bytes' object is not an instance of 'str'", True),
    ("trigger", lambda s, t: s.fire_trigger(bytearray(16), b"", 0), "id", NOT_BYTES, True),
    ("workflow", lambda s, t: s.get_workflow(bytearray(16)), "id", NOT_BYTES, True),
    ("staged job", lambda s, t: t.enqueue_job("h", b"", 0), "handler", "'str' object is not an instance of 'bytes'",
     True),
    ("staged queue", lambda s, t: t.push_queue(b"q", b"p", priority="1"), "priority", NOT_INT, True),
    ("staged stream", lambda s, t: t.append_stream(bytearray(b"s"), b"p"), "stream", NOT_BYTES, True),
    ("staged topic", lambda s, t: t.publish_topic(b"t", bytearray(b"p")), "payload", NOT_BYTES, True),
    ("staged outbox", lambda s, t: t.emit_event(b"t", b"p", "0"), "created_at_ms", NOT_INT, True),
    ("staged rpc", lambda s, t: t.request_rpc(b"m", b"p", 0, deadline_ms="1"), "deadline_ms", NOT_INT, True),
    ("staged workflow", lambda s, t: t.signal_workflow(bytearray(16), b"s", b"p", 0), "id", NOT_BYTES, True),
    ("core", lambda s, t: s.get(bytearray(b"k")), "key", NOT_BYTES, False),
    ("staged core", lambda s, t: t.put(b"k", bytearray(b"v")), "value", NOT_BYTES, False),
    ("collection", lambda s, t: s.create_collection(b"c", schema_version="1"), "schema_version", NOT_INT, False),
    ("object", lambda s, t: s.get_object(bytearray(32)), "id", NOT_BYTES, False),
    ("staged object", lambda s, t: t.link_object(b"n", b"x", bytearray(32)), "id", NOT_BYTES, False),
]


@pytest.mark.parametrize("call, argument, message, chained", [c[1:] for c in ARGUMENT_CAUSES],
                         ids=[c[0] for c in ARGUMENT_CAUSES])
def test_argument_error_causes(store, call, argument, message, chained):
    tx = store.transaction()
    with pytest.raises(TypeError) as info:
        call(store, tx)
    tx.rollback()
    assert type(info.value) is TypeError
    assert str(info.value) == f"argument '{argument}': {message}"
    cause = info.value.__cause__
    if chained:
        assert type(cause) is TypeError
        assert str(cause) == message
    else:
        assert cause is None


class RefusedIndex:
    """An integer whose conversion raises a TypeError caused by a KeyError; keeps the TypeError it raised."""

    raised = None

    def __index__(self):
        try:
            raise KeyError("inner")
        except KeyError as inner:
            self.raised = TypeError("refused")
            raise self.raised from inner


def test_argument_error_cause_is_the_raised_error_or_its_cause(store):
    for chained, call in [(True, lambda v: store.read_stream(b"s", offset=v)),
                          (True, lambda v: store.tick_cron_schedules(v, 1)),
                          (False, lambda v: store.purge_expired_objects(v)),
                          (False, lambda v: store.create_collection(b"c", schema_version=v))]:
        value = RefusedIndex()
        with pytest.raises(TypeError) as info:
            call(value)
        assert str(info.value).endswith(": refused")
        if chained:
            assert info.value.__cause__ is value.raised
            assert info.value.__cause__.__traceback__ is not None
        else:
            assert type(info.value.__cause__) is KeyError


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def fake_bool(name, module, truth):
    return type(name, (), {"__module__": module, "__bool__": lambda self: truth})()


@pytest.mark.parametrize("options, exc, message", [
    ({"durability": 1}, TypeError, "argument 'durability': 'int' object is not an instance of 'str'"),
    ({"durability": None}, TypeError, "argument 'durability': 'None' is not an instance of 'str'"),
    ({"durability": b"data"}, TypeError, "argument 'durability': 'bytes' object is not an instance of 'str'"),
    ({"repair_torn_tail": 1}, TypeError, "argument 'repair_torn_tail': 'int' object is not an instance of 'bool'"),
    ({"repair_torn_tail": None}, TypeError, "argument 'repair_torn_tail': 'None' is not an instance of 'bool'"),
    ({"repair_torn_tail": fake_bool("bool_", "numpyish", True)}, TypeError,
     "argument 'repair_torn_tail': 'bool_' object is not an instance of 'bool'"),
    ({"max_bytes": 1.5}, TypeError, "argument 'max_bytes': 'float' object cannot be interpreted as an integer"),
    ({"max_bytes": "1"}, TypeError, "argument 'max_bytes': 'str' object cannot be interpreted as an integer"),
    ({"namespace_max_bytes": 1.5}, TypeError,
     "argument 'namespace_max_bytes': 'float' object cannot be interpreted as an integer"),
    ({"max_bytes": -1}, OverflowError, None),
    ({"max_bytes": 2**64}, OverflowError, None),
    ({"namespace_max_bytes": -1}, OverflowError, None),
    ({"durability": "\ud800"}, UnicodeEncodeError, None),
    # Every conversion comes before the option checks (0 limits, a bad durability).
    ({"max_bytes": 0, "namespace_max_bytes": -1}, OverflowError, None),
    ({"max_bytes": 0, "namespace_max_bytes": 1.5}, TypeError,
     "argument 'namespace_max_bytes': 'float' object cannot be interpreted as an integer"),
    ({"durability": "bad", "max_bytes": "1"}, TypeError,
     "argument 'max_bytes': 'str' object cannot be interpreted as an integer"),
    ({"durability": "bad", "repair_torn_tail": 1}, TypeError,
     "argument 'repair_torn_tail': 'int' object is not an instance of 'bool'"),
])
def test_option_conversion_errors(tmp_path, options, exc, message):
    path = tmp_path / "s"
    with pytest.raises(exc) as info:
        _native.Store.open(str(path), **options)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    else:
        assert "argument" not in str(info.value)  # other errors keep the interpreter's own text
    assert not path.exists()  # nothing is created when a conversion fails
    assert not path.exists()


@pytest.mark.parametrize("options", [
    {"repair_torn_tail": False},
    {"repair_torn_tail": fake_bool("bool_", "numpy", False)},
    {"repair_torn_tail": fake_bool("bool", "numpy", True)},
    {"max_bytes": None, "namespace_max_bytes": None},
    {"max_bytes": Index(1 << 20), "namespace_max_bytes": 2**64 - 1},
    {"durability": "strict"},
    {"durability": "relaxed"},
])
def test_option_conversions_accepted(tmp_path, options):
    store = _native.Store.open(str(tmp_path / "s"), **options)
    store.put(b"k", b"v")
    store.close()


# ---- Converters reached through domain methods -------------------------------------------------------

def test_text_pairs(store):
    put = method_or_skip(_native.Store, "put_object_with_metadata")
    with pytest.raises(TypeError) as info:
        put(store, b"c", [("k", "v")])
    assert str(info.value) == "argument 'metadata': 'list' object is not an instance of 'dict'"
    for metadata, message in [({"k": 1}, "'int' object is not an instance of 'str'"),
                              ({1: "v"}, "'int' object is not an instance of 'str'"),
                              ({"k": None}, "'None' is not an instance of 'str'")]:
        with pytest.raises(TypeError) as info:
            put(store, b"c", metadata)
        assert str(info.value) == message  # entries are not named after the argument
    with pytest.raises(UnicodeEncodeError):
        put(store, b"c", {"k": "\ud800"})


def test_signed_64_bit_integers(store):
    purge = method_or_skip(_native.Store, "purge_expired_objects")
    purge(store, -2**63)
    purge(store, Index(2**63 - 1), limit=True)
    for value, exc in [(2**63, OverflowError), (-2**63 - 1, OverflowError), (1.0, TypeError), (None, TypeError)]:
        with pytest.raises(exc) as info:
            purge(store, value)
        assert ("argument 'now_unix'" in str(info.value)) == (exc is TypeError)


def test_byte_like_u32_and_index_pairs(store):
    create = method_or_skip(_native.Store, "create_collection")
    upsert = method_or_skip(_native.Store, "upsert_record")
    get_definition = method_or_skip(_native.Store, "collection_definition")
    for name, codec in [(b"a", bytearray(b"json")), (b"b", [106, 115, 111, 110]), (b"c", range(106, 107))]:
        assert create(store, name, codec=codec)
        assert get_definition(store, name)[1] == bytes(codec)
    for codec, exc, message in [
        ("json", TypeError, "argument 'codec': Can't extract `str` to `Vec`"),
        (5, TypeError, "argument 'codec': 'int' object is not an instance of 'Sequence'"),
        ({1: 2}, TypeError, "argument 'codec': 'dict' object is not an instance of 'Sequence'"),
        ([256], OverflowError, "out of range integral type conversion attempted"),
        ([-1], OverflowError, "out of range integral type conversion attempted"),
        ([1.0], TypeError, "argument 'codec': 'float' object cannot be interpreted as an integer"),
    ]:
        with pytest.raises(exc) as info:
            create(store, b"x", codec=codec)
        assert str(info.value) == message
    for version in (-1, 2**32):
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            create(store, b"x", schema_version=version)
    for indexes, message in [
        ("email", "Can't extract `str` to `Vec`"),
        (None, "'None' is not an instance of 'Sequence'"),
        ([[b"e", b"v"]], "'list' object is not an instance of 'tuple'"),
        ([(b"e",)], "expected tuple of length 2, but got tuple of length 1"),
        ([(b"e", "v")], "Can't extract `str` to `Vec`"),
    ]:
        with pytest.raises(TypeError) as info:
            upsert(store, b"a", b"pk", b"v", indexes=indexes)
        assert str(info.value) == "argument 'indexes': " + message


def test_a_huge_claimed_length_reserves_nothing(store):
    create = method_or_skip(_native.Store, "create_collection")

    class Liar:
        """A sequence that claims an enormous length but yields three items."""

        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError(i)
            return 97 + i

    assert create(store, b"liar", codec=Liar())
