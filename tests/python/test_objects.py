"""Object methods of Store and Transaction: content-addressed puts, reads,
metadata, references, the orphan collector and the expiry purge."""

import hashlib

import pytest

from orvane_store import _native

from helpers import keys_under, raises_exactly, write_store_file

Store = _native.Store
OrvaneStoreError = _native.OrvaneStoreError

DATA_PREFIX = b"\xffmlx:obj:data:"
META_PREFIX = b"\xffmlx:obj:meta:"
REF_PREFIX = b"\xffmlx:obj:ref:"


def sha(content):
    return hashlib.sha256(content).digest()


def ref_key(namespace, name):
    return (REF_PREFIX + len(namespace).to_bytes(4, "big") + namespace
            + len(name).to_bytes(4, "big") + name)


def metrics(store):
    return store.health_report()["metrics"]


def read_counters(store):
    h = store.health_report()
    return h["object_reads_total"], h["object_bytes_read_total"]


# ---- ids, layouts and puts -----------------------------------------------------


def test_put_object_id_and_stored_layout(store):
    content = b"hello objects"
    oid = store.put_object(content)
    assert oid == sha(content) and type(oid) is bytes
    assert store.get(DATA_PREFIX + oid) == b"\x01" + len(content).to_bytes(8, "little") + content
    assert keys_under(store, META_PREFIX) == []

    empty = store.put_object(b"")
    assert empty == sha(b"")
    assert store.get(DATA_PREFIX + empty) == b"\x01" + bytes(8)
    assert store.get_object(empty) == b""


def test_metadata_layout_is_sorted_by_key(store):
    oid = store.put_object_with_metadata(b"m", {"b": "2", "a": "1"})
    stored = store.get(META_PREFIX + oid)
    entry = lambda k, v: len(k).to_bytes(4, "little") + len(v).to_bytes(4, "little") + k + v
    assert stored == b"\x01" + (2).to_bytes(4, "little") + entry(b"a", b"1") + entry(b"b", b"2")
    info = store.object_info(oid)
    assert list(info) == ["id", "size", "metadata"]
    assert info["id"] == oid and info["size"] == 1
    assert list(info["metadata"].items()) == [("a", "1"), ("b", "2")]


def test_existing_content_keeps_its_first_metadata(store):
    first = store.put_object_with_metadata(b"same", {"k": "first"})
    before = metrics(store)
    assert store.put_object_with_metadata(b"same", {"k": "second", "x": "y"}) == first
    assert store.put_object(b"same") == first
    after = metrics(store)
    assert after["records_appended"] == before["records_appended"]
    assert after["object_puts"] == before["object_puts"] == 1
    assert store.object_info(first)["metadata"] == {"k": "first"}

    plain = store.put_object(b"plain")
    store.put_object_with_metadata(b"plain", {"k": "late"})
    assert store.object_info(plain) == {"id": plain, "size": 5}


def test_put_counters(store):
    m0 = metrics(store)
    store.put_object(b"")
    store.put_object(b"12345")
    store.put_object_with_metadata(b"123", {"a": "b"})
    store.put_object(b"12345")
    m1 = metrics(store)
    assert m1["object_puts"] - m0["object_puts"] == 3
    assert m1["object_bytes_written"] - m0["object_bytes_written"] == 8


def test_new_object_with_metadata_is_one_transaction(store):
    commits = metrics(store)["commits"]
    store.put_object_with_metadata(b"atomic", {"expires_at_unix": "5"})
    assert metrics(store)["commits"] == commits + 1


def test_failed_put_with_metadata_leaves_nothing_behind(tmp_path):
    # Data and metadata commit together: when the pair breaks the quota, the
    # content is not left stored without its metadata, and a retry still works.
    store = Store.open(str(tmp_path / "q.orvane"), namespace_max_bytes=2000)
    content = b"c" * 1000
    with pytest.raises(OrvaneStoreError) as exc:
        store.put_object_with_metadata(content, {"expires_at_unix": "5", "pad": "v" * 3000})
    assert type(exc.value) is OrvaneStoreError
    assert exc.value.args == (
        "store error: store namespace quota exceeded for internal:obj: maximum 2000 value bytes",)
    assert store.get_object(sha(content)) is None
    assert keys_under(store, b"\xffmlx:obj:") == []

    oid = store.put_object_with_metadata(content, {"expires_at_unix": "5"})
    assert store.object_info(oid)["metadata"] == {"expires_at_unix": "5"}
    assert store.purge_expired_objects(5)["removed"] == 1


# ---- metadata limits and conversions ---------------------------------------------

INVALID = "object metadata is too large or invalid"


@pytest.mark.parametrize("metadata, error", [
    ({"k" * 4096: "v"}, None),
    ({"k" * 4097: "v"}, INVALID),
    ({"": "v"}, INVALID),
    ({"k": "v" * 65536}, None),
    ({"k": "v" * 65537}, INVALID),
    ({"k": ""}, None),
    ({f"k{i}": "v" * 65534 for i in range(4)}, None),
    ({f"k{i}": "v" * 65534 for i in range(5)}, INVALID),
    # Key lengths count in UTF-8 bytes: 2049 two-byte characters are 4098 bytes.
    ({"\u00e9" * 2049: "v"}, INVALID),
])
def test_metadata_limits(store, metadata, error):
    content = repr(sorted((len(k), len(v)) for k, v in metadata.items())).encode()
    if error is None:
        oid = store.put_object_with_metadata(content, metadata)
        assert store.object_info(oid)["metadata"] == metadata
    else:
        with pytest.raises(OrvaneStoreError) as exc:
            store.put_object_with_metadata(content, metadata)
        assert exc.value.args == (error,)
        assert store.get_object(sha(content)) is None


def test_invalid_metadata_refused_even_for_existing_content(store):
    oid = store.put_object(b"exists")
    with pytest.raises(OrvaneStoreError, match="^object metadata is too large or invalid$"):
        store.put_object_with_metadata(b"exists", {"k" * 4097: ""})
    assert store.object_info(oid) == {"id": oid, "size": 6}


def test_metadata_dict_subclass_ignores_overridden_iteration(store):
    class Odd(dict):
        def items(self):
            return [("evil", "x")]

        def __iter__(self):
            return iter(["evil"])

    oid = store.put_object_with_metadata(b"odd", Odd(a="1"))
    assert store.object_info(oid)["metadata"] == {"a": "1"}


@pytest.mark.parametrize("call, exc_type, message", [
    (lambda s: s.put_object_with_metadata(b"c", {"k": 1}), TypeError,
     "'int' object is not an instance of 'str'"),
    (lambda s: s.put_object_with_metadata(b"c", {1: "v"}), TypeError,
     "'int' object is not an instance of 'str'"),
    (lambda s: s.put_object_with_metadata(b"c", {"k": None}), TypeError,
     "'None' is not an instance of 'str'"),
    (lambda s: s.put_object_with_metadata(b"c", [("k", "v")]), TypeError,
     "argument 'metadata': 'list' object is not an instance of 'dict'"),
    (lambda s: s.put_object_with_metadata(b"c", None), TypeError,
     "argument 'metadata': 'None' is not an instance of 'dict'"),
    (lambda s: s.put_object(bytearray(b"c")), TypeError,
     "argument 'content': 'bytearray' object is not an instance of 'bytes'"),
    (lambda s: s.put_object("c"), TypeError,
     "argument 'content': 'str' object is not an instance of 'bytes'"),
    (lambda s: s.get_object_chunk(b"x" * 32, -1), OverflowError, None),
    (lambda s: s.get_object_chunk(b"x" * 32, 0, 2 ** 64), OverflowError, None),
    (lambda s: s.gc_orphan_objects(-1), OverflowError, None),
    (lambda s: s.purge_expired_objects(2 ** 63), OverflowError, None),
    (lambda s: s.list_object_refs(b"ns", "a"), TypeError,
     "argument 'name_prefix': 'str' object is not an instance of 'bytes'"),
])
def test_argument_conversion_errors(store, call, exc_type, message):
    with pytest.raises(exc_type) as exc:
        call(store)
    assert type(exc.value) is exc_type
    if message is not None:
        assert str(exc.value) == message
    else:
        assert "argument" not in str(exc.value)
    assert keys_under(store, b"\xffmlx:obj:") == []


def test_unencodable_metadata_text(store):
    with pytest.raises(UnicodeEncodeError):
        store.put_object_with_metadata(b"c", {"k": "\ud800"})
    assert keys_under(store, b"\xffmlx:obj:") == []


@pytest.mark.parametrize("value", [None, 1.5, "3"])
def test_non_integer_limit_and_offset_name_the_argument(store, value):
    oid = store.put_object(b"c")
    with pytest.raises(TypeError, match=r"^argument 'limit': "):
        store.get_object_chunk(oid, 0, value)
    with pytest.raises(TypeError, match=r"^argument 'offset': "):
        store.get_object_chunk(oid, value)
    with pytest.raises(TypeError, match=r"^argument 'limit': "):
        store.gc_orphan_objects(value)
    with pytest.raises(TypeError, match=r"^argument 'now_unix': "):
        store.purge_expired_objects(value)


# ---- reads and chunk arithmetic ---------------------------------------------------


@pytest.mark.parametrize("offset, limit, expected", [
    (4, 3, b"456"),
    (8, 65536, b"89"),
    (10, 5, b""),
    (11, 5, b""),
    (2 ** 64 - 1, 2 ** 64 - 1, b""),
    (0, 0, b""),
    (3, 2 ** 64 - 1, b"3456789"),
    (0, 10, b"0123456789"),
])
def test_chunk_arithmetic_and_read_counters(store, offset, limit, expected):
    oid = store.put_object(b"0123456789")
    reads0, bytes0 = read_counters(store)
    assert store.get_object_chunk(oid, offset, limit) == expected
    reads1, bytes1 = read_counters(store)
    assert (reads1 - reads0, bytes1 - bytes0) == (1, len(expected))


def test_chunk_defaults_and_keywords(store):
    oid = store.put_object(b"0123456789")
    assert store.get_object_chunk(oid) == b"0123456789"
    assert store.get_object_chunk(oid, 8) == b"89"
    assert store.get_object_chunk(id=oid, limit=2, offset=1) == b"12"
    assert store.get_object_chunk(oid, True, True) == b"1"
    big = bytes(range(256)) * 1024
    bid = store.put_object(big)
    assert store.get_object_chunk(bid, 100) == big[100:100 + 65536]


def test_missing_objects_count_nothing(store):
    missing = sha(b"missing")
    reads0, bytes0 = read_counters(store)
    assert store.get_object(missing) is None
    assert store.get_object_chunk(missing) is None
    assert store.object_info(missing) is None
    assert store.verify_object(missing) is False
    assert read_counters(store) == (reads0, bytes0)


def test_whole_reads_count_content_length(store):
    oid = store.put_object(b"abcdef")
    reads0, bytes0 = read_counters(store)
    assert store.get_object(oid) == b"abcdef"
    assert store.verify_object(oid) is True
    assert store.object_info(oid) == {"id": oid, "size": 6}
    store.link_object(b"ns", b"n", oid)
    reads1, bytes1 = read_counters(store)
    assert (reads1 - reads0, bytes1 - bytes0) == (4, 24)


@pytest.mark.parametrize("method, args", [
    ("get_object", ()),
    ("get_object_chunk", ()),
    ("object_info", ()),
    ("verify_object", ()),
    ("link_object", (b"ns", b"n")),
])
@pytest.mark.parametrize("length", [31, 33])
def test_id_length_checked_before_slot_state(tmp_path, method, args, length):
    store = Store.open(str(tmp_path / "s.orvane"))
    bad = b"x" * length

    def call():
        if method == "link_object":
            return store.link_object(*args, bad)
        return getattr(store, method)(bad)

    txn = store.transaction()
    with pytest.raises(OrvaneStoreError) as exc:
        call()
    assert type(exc.value) is OrvaneStoreError
    assert exc.value.args == ("object id must be exactly 32 bytes",)
    txn.rollback()
    store.close()
    with pytest.raises(OrvaneStoreError) as exc:
        call()
    assert type(exc.value) is OrvaneStoreError


def test_slot_states(tmp_path):
    store = Store.open(str(tmp_path / "s.orvane"))
    oid = sha(b"x")
    txn = store.transaction()
    with pytest.raises(_native.StoreBusyError, match="^store is exclusively borrowed by an active transaction$"):
        store.get_object(oid)
    with pytest.raises(_native.StoreBusyError):
        store.put_object(b"x")
    txn.rollback()
    store.close()
    with pytest.raises(_native.StoreClosedError, match="^store is closed$"):
        store.list_object_refs(b"ns")
    with pytest.raises(_native.StoreClosedError):
        store.gc_orphan_objects()


def test_text_signatures():
    expected = {
        "put_object": "($self, content)",
        "put_object_with_metadata": "($self, content, metadata)",
        "get_object": "($self, id)",
        "get_object_chunk": "($self, id, offset=0, limit=65536)",
        "object_info": "($self, id)",
        "verify_object": "($self, id)",
        "link_object": "($self, namespace, name, id)",
        "resolve_object_ref": "($self, namespace, name)",
        "unlink_object": "($self, namespace, name)",
        "list_object_refs": "($self, namespace, name_prefix=None)",
        "gc_orphan_objects": "($self, limit=100)",
        "purge_expired_objects": "($self, now_unix, limit=100)",
    }
    for name, sig in expected.items():
        method = getattr(Store, name)
        assert method.__text_signature__ == sig, name
        assert method.__doc__ is None
    tx_expected = {
        "put_object": "($self, content)",
        "put_linked_object": "($self, content, namespace, name)",
        "link_object": "($self, namespace, name, id)",
        "unlink_object": "($self, namespace, name)",
    }
    for name, sig in tx_expected.items():
        assert getattr(_native.Transaction, name).__text_signature__ == sig, name


# ---- references and listings ----------------------------------------------------


def test_link_resolve_unlink(store):
    a = store.put_object(b"a")
    b = store.put_object(b"b")
    assert store.link_object(b"ns", b"n", a) is None
    assert store.resolve_object_ref(b"ns", b"n") == a
    assert store.get(ref_key(b"ns", b"n")) == a
    store.link_object(namespace=b"ns", name=b"n", id=b)
    assert store.resolve_object_ref(b"ns", b"n") == b
    records = metrics(store)["records_appended"]
    assert store.unlink_object(b"ns", b"missing") is False
    assert metrics(store)["records_appended"] == records
    assert store.unlink_object(b"ns", b"n") is True
    assert store.unlink_object(b"ns", b"n") is False
    assert store.resolve_object_ref(b"ns", b"n") is None
    # Unlinking never removes the object.
    assert store.get_object(b) == b"b"


@pytest.mark.parametrize("namespace, name, id_source, message", [
    (b"ns", b"n", b"nothing", "object does not exist"),
    (b"", b"", b"nothing", "object does not exist"),
    (b"", b"n", b"stored", "object reference namespace/name must not be empty"),
    (b"ns", b"", b"stored", "object reference namespace/name must not be empty"),
])
def test_link_errors(store, namespace, name, id_source, message):
    store.put_object(b"stored")
    with pytest.raises(OrvaneStoreError) as exc:
        store.link_object(namespace, name, sha(id_source))
    assert type(exc.value) is OrvaneStoreError and exc.value.args == (message,)
    assert keys_under(store, REF_PREFIX) == []


@pytest.mark.parametrize("call", [
    lambda s: s.resolve_object_ref(b"", b"n"),
    lambda s: s.unlink_object(b"ns", b""),
    lambda s: s.list_object_refs(b""),
])
def test_empty_reference_names(store, call):
    with pytest.raises(OrvaneStoreError, match="^object reference namespace/name must not be empty$"):
        call(store)


def test_list_object_refs_orders_by_name_bytes(store):
    oid = store.put_object(b"x")
    for name in (b"b", b"aa", b"ab", b"\xff", b"a"):
        store.link_object(b"ns", name, oid)
    store.link_object(b"nsx", b"a-other", oid)
    store.link_object(b"n", b"a-other", oid)
    everything = [(b"a", oid), (b"aa", oid), (b"ab", oid), (b"b", oid), (b"\xff", oid)]
    assert store.list_object_refs(b"ns") == everything
    assert store.list_object_refs(b"ns", None) == everything
    assert store.list_object_refs(b"ns", b"") == everything
    assert store.list_object_refs(b"ns", name_prefix=b"a") == everything[:3]
    assert store.list_object_refs(b"ns", b"ab") == [(b"ab", oid)]
    assert store.list_object_refs(b"ns", b"abc") == []
    assert store.list_object_refs(b"other") == []
    assert all(type(t) is tuple for t in store.list_object_refs(b"ns"))


# ---- collector and purge --------------------------------------------------------


def test_sweeps_on_empty_store(store):
    runs = metrics(store)["object_gc_runs"]
    assert store.gc_orphan_objects() == {"scanned": 0, "referenced": 0, "removed": 0}
    assert store.gc_orphan_objects(0) == {"scanned": 0, "referenced": 0, "removed": 0}
    assert store.purge_expired_objects(0) == {"scanned": 0, "expired": 0, "referenced": 0, "removed": 0}
    assert store.purge_expired_objects(0, 0) == {"scanned": 0, "expired": 0, "referenced": 0, "removed": 0}
    assert metrics(store)["object_gc_runs"] == runs + 3


def test_gc_limits_order_and_counters(store):
    ids = sorted(store.put_object(c) for c in (b"one", b"two", b"three"))
    kept = store.put_object(b"kept")
    store.link_object(b"a", b"k", kept)
    store.link_object(b"b", b"k", kept)
    store.link_object(b"b", b"dangling", kept)

    m0 = metrics(store)
    assert store.gc_orphan_objects(0) == {"scanned": 4, "referenced": 1, "removed": 0}
    assert metrics(store)["object_gc_runs"] == m0["object_gc_runs"]
    assert all(store.get_object(i) is not None for i in ids)

    assert store.gc_orphan_objects(2) == {"scanned": 4, "referenced": 1, "removed": 2}
    assert [store.get_object(i) is None for i in ids] == [True, True, False]
    m1 = metrics(store)
    assert m1["object_gc_runs"] == m0["object_gc_runs"] + 1
    assert m1["object_gc_removed"] == m0["object_gc_removed"] + 2
    # One delete each for data and metadata key, whether or not there is metadata.
    assert m1["deletes"] - m0["deletes"] == 4

    assert store.gc_orphan_objects() == {"scanned": 2, "referenced": 1, "removed": 1}
    assert store.get_object(kept) == b"kept"


def expiring(store, content, when, **extra):
    return store.put_object_with_metadata(content, {"expires_at_unix": when, **extra})


def test_purge_limits_and_references(store):
    e = sorted(expiring(store, b"e%d" % i, str(90 + i)) for i in range(3))
    later = expiring(store, b"later", "101")
    named = expiring(store, b"named", "1")
    store.put_object_with_metadata(b"no-expiry", {"other": "1"})
    store.put_object(b"bare")
    store.link_object(b"ns", b"n", named)

    assert store.purge_expired_objects(100, 1) == {"scanned": 7, "expired": 4, "referenced": 1, "removed": 1}
    assert store.get_object(e[0]) is None and store.get_object(e[1]) is not None
    assert store.purge_expired_objects(100, 0) == {"scanned": 6, "expired": 3, "referenced": 1, "removed": 2}
    assert store.get_object(later) is not None
    assert store.purge_expired_objects(101) == {"scanned": 4, "expired": 2, "referenced": 1, "removed": 1}
    assert store.get_object(later) is None

    store.unlink_object(b"ns", b"n")
    assert store.purge_expired_objects(100)["removed"] == 1
    assert store.get_object(named) is None
    assert keys_under(store, META_PREFIX) == [META_PREFIX + sha(b"no-expiry")]


@pytest.mark.parametrize("when, now, expired", [
    ("100", 100, True),
    ("101", 100, False),
    ("-5", -5, True),
    ("-5", -6, False),
    ("+7", 7, True),
    ("0012", 12, True),
    ("0012", 11, False),
    ("-9223372036854775808", -2 ** 63, True),
    ("9223372036854775807", 2 ** 63 - 1, True),
])
def test_expiry_grammar_accepts(store, when, now, expired):
    expiring(store, b"x", when)
    report = store.purge_expired_objects(now)
    assert report["expired"] == report["removed"] == int(expired)


# Expiry values that purge cannot read: only an optional sign and ASCII digits within the i64 range parse.
UNREADABLE_EXPIRY = [
    "soon", " 7", "7 ", "7.0", "+", "-", "", "+-7", "9223372036854775808", "-9223372036854775809", "\u0663",
    "\u0661\u0662\u0663", "\uff11\uff12\uff13",
]
EXPIRY_TEXT = ("object metadata expires_at_unix must be a decimal integer of Unix seconds: an optional + or - and "
               "ASCII digits, within the signed 64-bit range")


def metadata_value(pairs):
    """The stored metadata value of `pairs`, entries in the given order."""
    out = b"\x01" + len(pairs).to_bytes(4, "little")
    for key, value in pairs:
        out += len(key).to_bytes(4, "little") + len(value).to_bytes(4, "little") + key + value
    return out


@pytest.mark.parametrize("when", UNREADABLE_EXPIRY)
def test_put_refuses_an_expiry_that_purge_cannot_read(store, when):
    store.put_object(b"stored")
    before = metrics(store)
    # Metadata is checked first, also for content already stored.
    for content in (b"fresh", b"stored"):
        raises_exactly(OrvaneStoreError, EXPIRY_TEXT, store.put_object_with_metadata, content,
                       {"a": "1", "expires_at_unix": when})
    assert metrics(store) == before
    assert keys_under(store, b"\xffmlx:obj:") == [DATA_PREFIX + sha(b"stored")]
    assert store.purge_expired_objects(10 ** 12) == {"scanned": 1, "expired": 0, "referenced": 0, "removed": 0}

    fresh = store.put_object_with_metadata(b"fresh", {"a": "1", "expires_at_unix": "123"})
    assert store.purge_expired_objects(123)["removed"] == 1
    assert store.get_object(fresh) is None


@pytest.mark.parametrize("when", UNREADABLE_EXPIRY)
def test_unparsable_expiry_fails_every_purge(store_path, when):
    # No put stores such a value; a file written otherwise may hold one.
    bad = b"bad"
    write_store_file(store_path, [
        (DATA_PREFIX + sha(bad), b"\x01" + len(bad).to_bytes(8, "little") + bad),
        (META_PREFIX + sha(bad), metadata_value([(b"expires_at_unix", when.encode())])),
    ])
    store = Store.open(store_path)
    assert store.object_info(sha(bad))["metadata"] == {"expires_at_unix": when}
    victim = store.put_object(b"unreferenced orphan")
    records = metrics(store)["records_appended"]
    for limit in (0, 1, 100):
        with pytest.raises(OrvaneStoreError) as exc:
            store.purge_expired_objects(10 ** 12, limit)
        assert exc.value.args == ("object metadata is corrupt or unsupported",)
    assert metrics(store)["records_appended"] == records
    assert store.get_object(victim) is not None
    # The collector does not read metadata and removes the object.
    assert store.gc_orphan_objects()["removed"] == 2
    assert store.purge_expired_objects(0)["scanned"] == 0
    store.close()


# ---- transactions ---------------------------------------------------------------


def test_staging_indexes_and_results(store):
    stored = store.put_object(b"stored")
    store.link_object(b"ns", b"old", stored)
    txn = store.transaction()
    assert txn.put_object(b"fresh") == 0
    assert txn.put(b"user", b"v") is None
    assert txn.link_object(b"ns", b"fresh", sha(b"fresh")) == 2
    assert txn.put_linked_object(b"linked", b"ns", b"linked") == 3
    assert txn.unlink_object(b"ns", b"old") == 4
    assert txn.unlink_object(b"ns", b"never") == 5
    assert txn.put_object(b"stored") == 6
    results = txn.commit_with_results()
    assert results == {
        0: {"kind": "object", "id": sha(b"fresh")},
        3: {"kind": "object", "id": sha(b"linked")},
        4: {"kind": "object_unlink", "removed": True},
        5: {"kind": "object_unlink", "removed": False},
        6: {"kind": "object", "id": stored},
    }
    assert list(results) == [0, 3, 4, 5, 6]
    assert list(results[4]) == ["kind", "removed"]
    assert store.resolve_object_ref(b"ns", b"fresh") == sha(b"fresh")
    assert store.resolve_object_ref(b"ns", b"linked") == sha(b"linked")
    assert store.resolve_object_ref(b"ns", b"old") is None
    assert store.get_object(sha(b"linked")) == b"linked"
    # Objects stored in a transaction carry no metadata and count no put.
    assert store.object_info(sha(b"fresh")) == {"id": sha(b"fresh"), "size": 5}
    assert metrics(store)["object_puts"] == 1


def test_link_then_unlink_in_one_transaction(store):
    txn = store.transaction()
    txn.put_linked_object(b"c", b"ns", b"n")
    txn.unlink_object(b"ns", b"n")
    txn.unlink_object(b"ns", b"n")
    assert txn.commit_with_results() == {
        0: {"kind": "object", "id": sha(b"c")},
        1: {"kind": "object_unlink", "removed": True},
        2: {"kind": "object_unlink", "removed": False},
    }
    assert store.resolve_object_ref(b"ns", b"n") is None
    assert store.get_object(sha(b"c")) == b"c"


@pytest.mark.parametrize("stage, message", [
    (lambda t: t.link_object(b"ns", b"n", sha(b"nowhere")), "object does not exist"),
    (lambda t: t.link_object(b"", b"", sha(b"nowhere")), "object does not exist"),
    (lambda t: t.put_linked_object(b"c2", b"", b"n"), "object reference namespace/name must not be empty"),
    (lambda t: t.unlink_object(b"ns", b""), "object reference namespace/name must not be empty"),
])
def test_failing_staged_operation_abandons_the_transaction(store, stage, message):
    before = store.scan_prefix(b"")
    txn = store.transaction()
    txn.put(b"user", b"v")
    txn.put_object(b"c1")
    txn.put_linked_object(b"c0", b"ns", b"ok")
    stage(txn)
    txn.put_object(b"after")
    with pytest.raises(OrvaneStoreError) as exc:
        txn.commit()
    assert type(exc.value) is OrvaneStoreError and exc.value.args == (message,)
    assert store.scan_prefix(b"") == before
    with pytest.raises(_native.TransactionFinishedError, match="^transaction is finished$"):
        txn.put_object(b"again")
    # The store is usable again.
    assert store.put_object(b"c1") == sha(b"c1")


def test_staging_checks(store):
    txn = store.transaction()
    with pytest.raises(OrvaneStoreError) as exc:
        txn.link_object(b"ns", b"n", b"x" * 31)
    assert type(exc.value) is OrvaneStoreError
    assert exc.value.args == ("object id must be exactly 32 bytes",)
    with pytest.raises(TypeError, match="^argument 'content': 'bytearray' object is not an instance of 'bytes'$"):
        txn.put_object(bytearray(b"c"))
    with pytest.raises(TypeError, match="^argument 'name': 'None' is not an instance of 'bytes'$"):
        txn.unlink_object(b"ns", None)
    # Nothing was staged by the refused calls.
    assert txn.put_object(b"c") == 0
    txn.rollback()

    txn = store.transaction()
    txn.commit()
    with pytest.raises(TypeError):
        txn.put_object(None)
    with pytest.raises(_native.TransactionFinishedError, match="^transaction is finished$"):
        txn.put_object(b"c")
    with pytest.raises(_native.TransactionFinishedError):
        txn.link_object(b"ns", b"n", b"x" * 32)
    with pytest.raises(OrvaneStoreError, match="^object id must be exactly 32 bytes$"):
        txn.link_object(b"ns", b"n", b"x")


def test_staged_objects_invisible_until_commit(store):
    txn = store.transaction()
    txn.put_linked_object(b"c", b"ns", b"n")
    assert txn.get(DATA_PREFIX + sha(b"c")) is None
    txn.rollback()
    txn = store.transaction()
    txn.put_object(b"c")
    txn.commit()
    assert store.get_object(sha(b"c")) == b"c"


# ---- persistence ------------------------------------------------------------------


def test_reopen_persistence(tmp_path):
    path = str(tmp_path / "p.orvane")
    with Store.open(path) as store:
        oid = store.put_object_with_metadata(b"persist", {"k": "v", "expires_at_unix": "10"})
        store.link_object(b"ns", b"n", oid)
        txn = store.transaction()
        txn.put_linked_object(b"tx", b"ns", b"t")
        txn.commit()
        doomed = store.put_object(b"doomed")
        store.gc_orphan_objects()
    with Store.open(path) as store:
        assert store.get_object(oid) == b"persist"
        assert store.object_info(oid)["metadata"] == {"expires_at_unix": "10", "k": "v"}
        assert store.list_object_refs(b"ns") == [(b"n", oid), (b"t", sha(b"tx"))]
        assert store.get_object(doomed) is None
        assert store.verify_object(sha(b"tx")) is True
