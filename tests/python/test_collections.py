"""Collection methods of Store and the record staging methods of Transaction:
definitions and migrations, index declarations, record writes and reads, scans,
exact and range index queries, argument conversions, slot states, staged record
operations and persistence."""

import os

import pytest

from orvane_store import _native

from helpers import keys_under, raises_exactly

Store = _native.Store
OrvaneStoreError = _native.OrvaneStoreError

COL_PREFIX = b"\xffmlx:col:"
RECORD_PREFIX = b"\xffmlx:col:record:"


def component(b):
    return len(b).to_bytes(4, "big") + b


def record_key(collection, primary_key):
    return RECORD_PREFIX + component(collection) + component(primary_key)


def collection_keys(store):
    return keys_under(store, COL_PREFIX)


@pytest.fixture
def users(store):
    """A store with collection b'users', a plain index b'city' and a unique index b'email'."""
    assert store.create_collection(b"users") is True
    assert store.define_index(b"users", b"city") is True
    assert store.define_index(b"users", b"email", unique=True) is True
    return store


def keys(records):
    return [r[0] for r in records]


# ---- definitions and migrations ------------------------------------------------------


def test_definition_defaults_and_codec_forms(store):
    assert store.create_collection(b"users") is True
    assert store.collection_definition(b"users") == (1, b"bytes")
    assert store.create_collection(b"none", codec=None) is True
    assert store.collection_definition(b"none") == (1, b"bytes")
    assert store.create_collection(b"empty", codec=b"") is True
    assert store.collection_definition(b"empty") == (1, b"")
    assert store.create_collection(b"ba", codec=bytearray(b"json"), schema_version=0) is True
    assert store.collection_definition(b"ba") == (0, b"json")
    assert store.create_collection(b"seq", codec=[106, 115, 111, 110]) is True
    assert store.collection_definition(b"seq") == (1, b"json")

    assert store.create_collection(b"users", schema_version=7, codec=b"x") is False
    assert store.collection_definition(b"users") == (1, b"bytes")
    assert store.collection_definition(b"never") is None
    raises_exactly(OrvaneStoreError, "collection/index name must not be empty", store.create_collection, b"")


@pytest.mark.parametrize("call, exc, text", [
    (lambda s: s.create_collection("users"), TypeError,
     "argument 'name': 'str' object is not an instance of 'bytes'"),
    (lambda s: s.create_collection(bytearray(b"users")), TypeError,
     "argument 'name': 'bytearray' object is not an instance of 'bytes'"),
    (lambda s: s.create_collection(b"users", 1), TypeError,
     "Store.create_collection() takes 1 positional arguments but 2 were given"),
    (lambda s: s.create_collection(b"users", schema_version=None), TypeError, None),
    (lambda s: s.create_collection(b"users", schema_version=-1), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda s: s.create_collection(b"users", schema_version=2**32), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda s: s.create_collection(b"users", codec="json"), TypeError,
     "argument 'codec': Can't extract `str` to `Vec`"),
    (lambda s: s.create_collection(b"users", codec=[256]), OverflowError, None),
    (lambda s: s.migrate_collection_schema(b"users", 1, 2**32), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda s: s.migrate_collection_schema(b"users", 1.0, 2), TypeError, None),
    (lambda s: s.define_index(b"users", b"i", unique=1), TypeError,
     "argument 'unique': 'int' object is not an instance of 'bool'"),
    (lambda s: s.define_index(b"users", b"i", unique=None), TypeError,
     "argument 'unique': 'None' is not an instance of 'bool'"),
    (lambda s: s.define_index(b"users", "i"), TypeError,
     "argument 'name': 'str' object is not an instance of 'bytes'"),
])
def test_definition_argument_errors_write_nothing(store, call, exc, text):
    with pytest.raises(exc) as info:
        call(store)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
    if exc is TypeError and text is None:
        assert str(info.value).startswith("argument '")
    assert collection_keys(store) == []


def test_migration_compare_and_set(store):
    raises_exactly(OrvaneStoreError, "collection does not exist", store.migrate_collection_schema, b"users", 1, 2)
    store.create_collection(b"users")
    assert store.migrate_collection_schema(b"users", 1, 2) is True
    assert store.collection_definition(b"users") == (2, b"bytes")
    assert store.collection_migrations(b"users") == [(1, 2, b"bytes")]
    assert store.migrate_collection_schema(b"users", 1, 2) is False

    raises_exactly(OrvaneStoreError, "schema version must increase", store.migrate_collection_schema, b"users", 2, 2)
    assert store.migrate_collection_schema(b"users", 3, 1) is False  # the version test comes first
    assert store.migrate_collection_schema(b"users", 2, 300, codec=b"v3") is True
    assert store.migrate_collection_schema(b"users", 300, 301, codec=b"") is True
    assert store.collection_definition(b"users") == (301, b"")
    assert store.collection_migrations(b"users") == [(1, 2, b"bytes"), (2, 300, b"v3"), (300, 301, b"")]
    assert store.collection_migrations(b"never") == []


def test_define_index_order_and_first_flag(store):
    raises_exactly(OrvaneStoreError, "collection does not exist", store.define_index, b"users", b"")
    store.create_collection(b"users")
    raises_exactly(OrvaneStoreError, "collection/index name must not be empty", store.define_index, b"users", b"")
    assert store.define_index(b"users", b"email", unique=False) is True
    assert store.define_index(b"users", b"email", unique=True) is False
    store.upsert_record(b"users", b"a", b"1", indexes=[(b"email", b"x")])
    store.upsert_record(b"users", b"b", b"2", indexes=[(b"email", b"x")])  # still not unique
    assert keys(store.query_index_exact(b"users", b"email", b"x")) == [b"a", b"b"]


# ---- records -------------------------------------------------------------------------


def test_upsert_get_delete(users):
    assert users.upsert_record(b"users", b"k1", b"payload", indexes=[(b"email", b"ann")]) is None
    assert users.get_record(b"users", b"k1") == (b"k1", b"payload", [(b"email", b"ann")])
    assert users.get_record(b"users", b"missing") is None
    assert users.get_record(b"never", b"k1") is None
    assert users.delete_record(b"users", b"k1") is True
    assert users.delete_record(b"users", b"k1") is False
    assert users.get_record(b"users", b"k1") is None
    assert users.query_index_exact(b"users", b"email", b"ann") == []


def test_index_list_forms_are_kept_in_order(users):
    users.upsert_record(b"users", b"a", b"1",
                        indexes=((b"city", bytearray(b"oslo")), ([99, 105, 116, 121], b"x"), (b"city", b"oslo")))
    assert users.get_record(b"users", b"a") == (
        b"a", b"1", [(b"city", b"oslo"), (b"city", b"x"), (b"city", b"oslo")])
    users.upsert_record(b"users", b"b", b"2", indexes=[(b"email", range(97, 100))])
    assert users.get_record(b"users", b"b")[2] == [(b"email", b"abc")]
    users.upsert_record(b"users", b"c", b"3")
    assert users.get_record(b"users", b"c") == (b"c", b"3", [])


def gen():
    yield (b"city", b"x")


@pytest.mark.parametrize("indexes, message", [
    ([[b"email", b"ann"]], "'list' object is not an instance of 'tuple'"),
    ("email", "Can't extract `str` to `Vec`"),
    (None, "'None' is not an instance of 'Sequence'"),
    ([(b"email",)], "expected tuple of length 2, but got tuple of length 1"),
    ([(b"email", b"a", b"b")], "expected tuple of length 2, but got tuple of length 3"),
    (5, "'int' object is not an instance of 'Sequence'"),
    ({b"email": b"ann"}, "'dict' object is not an instance of 'Sequence'"),
    ({(b"email", b"ann")}, "'set' object is not an instance of 'Sequence'"),
    (gen(), "'generator' object is not an instance of 'Sequence'"),
    (b"ab", "'int' object is not an instance of 'tuple'"),
    ([("email", b"ann")], "Can't extract `str` to `Vec`"),
    ([(b"email", "ann")], "Can't extract `str` to `Vec`"),
    ([(None, b"ann")], "'None' is not an instance of 'Sequence'"),
    ([(b"email", 1.5)], "'float' object is not an instance of 'Sequence'"),
])
def test_index_list_errors(users, indexes, message):
    with pytest.raises(TypeError) as info:
        users.upsert_record(b"users", b"a", b"1", indexes=indexes)
    assert type(info.value) is TypeError
    assert str(info.value) == "argument 'indexes': " + message
    tx = users.transaction()
    with pytest.raises(TypeError) as info:
        tx.upsert_record(b"users", b"a", b"1", indexes=indexes)
    assert str(info.value) == "argument 'indexes': " + message
    tx.commit()
    assert users.get_record(b"users", b"a") is None


def test_index_byte_out_of_range_is_overflow(users):
    with pytest.raises(OverflowError):
        users.upsert_record(b"users", b"a", b"1", indexes=[([256], b"x")])


@pytest.mark.parametrize("call, name", [
    (lambda s: s.upsert_record(b"users", b"a", bytearray(b"payload")), "value"),
    (lambda s: s.upsert_record(b"users", "a", b"payload"), "primary_key"),
    (lambda s: s.get_record(b"users", None), "primary_key"),
    (lambda s: s.query_index_exact(b"users", b"email", bytearray(b"ann")), "value"),
    (lambda s: s.query_index_range(b"users", bytearray(b"email")), "index"),
    (lambda s: s.scan_collection([1]), "collection"),
])
def test_exact_bytes_arguments(users, call, name):
    with pytest.raises(TypeError) as info:
        call(users)
    assert str(info.value).startswith(f"argument '{name}': ")


def test_upsert_check_order_and_texts(users):
    raises_exactly(OrvaneStoreError, "collection does not exist", users.upsert_record, b"never", b"", b"v")
    raises_exactly(OrvaneStoreError, "primary key must not be empty", users.upsert_record, b"users", b"", b"v")
    raises_exactly(OrvaneStoreError, "index does not exist", users.upsert_record, b"users", b"a", b"v",
                   indexes=[(b"city", b"x"), (b"nope", b"y")])
    long_name = b"n" * 65536
    users.define_index(b"users", long_name)
    raises_exactly(OrvaneStoreError, "collection component is too large", users.upsert_record, b"users", b"a",
                   b"v", indexes=[(long_name, b"x")])
    raises_exactly(OrvaneStoreError, "record has too many indexes", users.upsert_record, b"users", b"a", b"v",
                   indexes=[(b"city", b"x")] * 65536)
    assert users.get_record(b"users", b"a") is None
    assert users.query_index_exact(b"users", b"city", b"x") == []


def test_unique_violations_and_re_upserts(users):
    users.upsert_record(b"users", b"a", b"1", indexes=[(b"email", b"x")])
    raises_exactly(OrvaneStoreError, "unique index violation", users.upsert_record, b"users", b"b", b"2",
                   indexes=[(b"email", b"x")])
    assert users.get_record(b"users", b"b") is None
    users.upsert_record(b"users", b"a", b"1 again", indexes=[(b"email", b"x")])
    users.upsert_record(b"users", b"a", b"moved", indexes=[(b"email", b"y")])
    users.upsert_record(b"users", b"b", b"2", indexes=[(b"email", b"x")])
    assert keys(users.query_index_exact(b"users", b"email", b"x")) == [b"b"]
    assert keys(users.query_index_exact(b"users", b"email", b"y")) == [b"a"]
    # An upsert without an item drops that item's entry.
    users.upsert_record(b"users", b"a", b"bare")
    assert users.query_index_exact(b"users", b"email", b"y") == []


def test_records_written_before_a_declaration_are_not_indexed(store):
    store.create_collection(b"c")
    store.upsert_record(b"c", b"a", b"1")
    store.define_index(b"c", b"i")
    assert store.query_index_exact(b"c", b"i", b"x") == []
    assert store.query_index_range(b"c", b"i") == []


# ---- scans and queries ------------------------------------------------------------------


def test_scan_is_length_first_and_exact_query_is_lexicographic(users):
    for pk in (b"b", b"aa", b"a", b"\x80", b"\x7f"):
        users.upsert_record(b"users", pk, b"v" + pk, indexes=[(b"city", b"oslo")])
    users.create_collection(b"users2")
    users.upsert_record(b"users2", b"0", b"elsewhere")
    assert keys(users.scan_collection(b"users")) == [b"a", b"b", b"\x7f", b"\x80", b"aa"]
    assert keys(users.query_index_exact(b"users", b"city", b"oslo")) == [b"a", b"aa", b"b", b"\x7f", b"\x80"]
    assert users.scan_collection(b"never") == []
    assert users.scan_collection(b"users")[0] == (b"a", b"va", [(b"city", b"oslo")])


def test_exact_query_errors(users):
    raises_exactly(OrvaneStoreError, "index does not exist", users.query_index_exact, b"users", b"nope", b"x")
    raises_exactly(OrvaneStoreError, "index does not exist", users.query_index_exact, b"never", b"city", b"x")
    raises_exactly(OrvaneStoreError, "index does not exist", users.query_index_exact, b"users", b"", b"x")


@pytest.fixture
def abc(users):
    for pk, city in ((b"1", b"a"), (b"2", b"b"), (b"3", b"c")):
        users.upsert_record(b"users", pk, b"v" + pk, indexes=[(b"city", city)])
    return users


def values(result):
    return [v for v, _ in result]


@pytest.mark.parametrize("kwargs, expected", [
    ({}, [b"a", b"b", b"c"]),
    ({"start": b"b"}, [b"b", b"c"]),
    ({"start": b"b", "start_inclusive": False}, [b"c"]),
    ({"end": b"b", "end_inclusive": False}, [b"a"]),
    ({"end": b"b"}, [b"a", b"b"]),
    ({"start_inclusive": False}, [b"a", b"b", b"c"]),
    ({"start": None, "end": None, "end_inclusive": False}, [b"a", b"b", b"c"]),
    ({"descending": True}, [b"c", b"b", b"a"]),
    ({"descending": True, "limit": 2}, [b"c", b"b"]),
    ({"limit": 2}, [b"a", b"b"]),
    ({"limit": 0}, []),
    ({"limit": 2**64 - 1}, [b"a", b"b", b"c"]),
    ({"start": bytearray(b"b"), "end": [99]}, [b"b", b"c"]),
    ({"start": b"a", "end": b"a"}, [b"a"]),
    ({"start": b"c", "end": b"a"}, []),
])
def test_range_query_bounds(abc, kwargs, expected):
    assert values(abc.query_index_range(b"users", b"city", **kwargs)) == expected


def test_range_query_item_shape_and_unsigned_order(abc):
    assert abc.query_index_range(b"users", b"city", limit=1) == [(b"a", (b"1", b"v1", [(b"city", b"a")]))]
    abc.upsert_record(b"users", b"4", b"v4", indexes=[(b"city", b"\x80"), (b"city", b"\x7f")])
    abc.upsert_record(b"users", b"5", b"v5", indexes=[(b"city", b"ab")])
    abc.upsert_record(b"users", b"0", b"v0", indexes=[(b"city", b"ab")])
    got = [(v, r[0]) for v, r in abc.query_index_range(b"users", b"city")]
    assert got == [(b"a", b"1"), (b"ab", b"0"), (b"ab", b"5"), (b"b", b"2"), (b"c", b"3"),
                   (b"\x7f", b"4"), (b"\x80", b"4")]
    got = [(v, r[0]) for v, r in abc.query_index_range(b"users", b"city", descending=True, limit=3)]
    assert got == [(b"\x80", b"4"), (b"\x7f", b"4"), (b"c", b"3")]


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"limit": -1}, OverflowError, None),
    ({"limit": 1.5}, TypeError, None),
    ({"start": "b"}, TypeError, "argument 'start': Can't extract `str` to `Vec`"),
    ({"descending": None}, TypeError, "argument 'descending': 'None' is not an instance of 'bool'"),
    ({"start_inclusive": 0}, TypeError, "argument 'start_inclusive': 'int' object is not an instance of 'bool'"),
])
def test_range_query_argument_errors(abc, kwargs, exc, text):
    with pytest.raises(exc) as info:
        abc.query_index_range(b"users", b"city", **kwargs)
    assert type(info.value) is exc
    if text:
        assert str(info.value) == text


def test_range_query_errors(abc):
    raises_exactly(OrvaneStoreError, "collection and index names must not be empty",
                   abc.query_index_range, b"never", b"")
    raises_exactly(OrvaneStoreError, "index does not exist", abc.query_index_range, b"users", b"nope")
    raises_exactly(OrvaneStoreError, "index does not exist", abc.query_index_range, b"never", b"city")
    with pytest.raises(TypeError):
        abc.query_index_range(b"users", b"city", b"a")  # start is keyword-only


# ---- slot states and check order --------------------------------------------------------

VALID_CALLS = {
    "create_collection": lambda s: s.create_collection(b"users"),
    "collection_definition": lambda s: s.collection_definition(b"users"),
    "migrate_collection_schema": lambda s: s.migrate_collection_schema(b"users", 1, 2),
    "collection_migrations": lambda s: s.collection_migrations(b"users"),
    "define_index": lambda s: s.define_index(b"users", b"city"),
    "upsert_record": lambda s: s.upsert_record(b"users", b"a", b"1"),
    "get_record": lambda s: s.get_record(b"users", b"a"),
    "delete_record": lambda s: s.delete_record(b"users", b"a"),
    "scan_collection": lambda s: s.scan_collection(b"users"),
    "query_index_exact": lambda s: s.query_index_exact(b"users", b"city", b"x"),
    "query_index_range": lambda s: s.query_index_range(b"users", b"city"),
}

BAD_CALLS = {
    "create_collection": lambda s: s.create_collection("users"),
    "collection_definition": lambda s: s.collection_definition(None),
    "migrate_collection_schema": lambda s: s.migrate_collection_schema(b"users", 1, "2"),
    "collection_migrations": lambda s: s.collection_migrations("users"),
    "define_index": lambda s: s.define_index(b"users", b"city", unique=1),
    "upsert_record": lambda s: s.upsert_record(b"users", b"a", b"1", indexes=None),
    "get_record": lambda s: s.get_record(b"users", "a"),
    "delete_record": lambda s: s.delete_record(b"users", "a"),
    "scan_collection": lambda s: s.scan_collection(bytearray(b"users")),
    "query_index_exact": lambda s: s.query_index_exact(b"users", b"city", "x"),
    "query_index_range": lambda s: s.query_index_range(b"users", b"city", limit="1"),
}


@pytest.mark.parametrize("name", sorted(VALID_CALLS))
def test_busy_and_closed_come_after_conversion(users, name):
    tx = users.transaction()
    with pytest.raises(_native.StoreBusyError) as info:
        VALID_CALLS[name](users)
    assert str(info.value) == "store is exclusively borrowed by an active transaction"
    with pytest.raises(TypeError):
        BAD_CALLS[name](users)
    tx.rollback()
    VALID_CALLS[name](users)
    users.close()
    with pytest.raises(_native.StoreClosedError) as info:
        VALID_CALLS[name](users)
    assert str(info.value) == "store is closed"
    with pytest.raises(TypeError):
        BAD_CALLS[name](users)


def test_text_signatures():
    expected = {
        "create_collection": "($self, name, *, schema_version=1, codec=None)",
        "collection_definition": "($self, name)",
        "migrate_collection_schema": "($self, collection, expected_version, next_version, *, codec=None)",
        "collection_migrations": "($self, collection)",
        "define_index": "($self, collection, name, *, unique=False)",
        "upsert_record": "($self, collection, primary_key, value, *, indexes=...)",
        "get_record": "($self, collection, primary_key)",
        "delete_record": "($self, collection, primary_key)",
        "scan_collection": "($self, collection)",
        "query_index_exact": "($self, collection, index, value)",
        "query_index_range": "($self, collection, index, *, start=None, end=None, start_inclusive=True, "
                             "end_inclusive=True, descending=False, limit=None)",
    }
    for name, sig in expected.items():
        method = getattr(Store, name)
        assert method.__text_signature__ == sig, name
        assert method.__doc__ is None
    assert _native.Transaction.upsert_record.__text_signature__ == expected["upsert_record"]
    assert _native.Transaction.delete_record.__text_signature__ == expected["delete_record"]


# ---- staged record operations --------------------------------------------------------------


def test_staged_upsert_and_delete_commit_together(users):
    users.upsert_record(b"users", b"old", b"0", indexes=[(b"email", b"x")])
    tx = users.transaction()
    assert tx.upsert_record(b"users", b"a", b"1", indexes=[(b"email", b"y")]) is None
    assert tx.delete_record(b"users", b"old") is None
    assert tx.upsert_record(b"users", b"b", b"2", indexes=[(b"email", b"x")]) is None  # x freed just before
    assert tx.delete_record(b"users", b"never") is None
    # Staged record operations are not seen by the transaction's own reads.
    assert tx.get(record_key(b"users", b"a")) is None
    assert tx.get(record_key(b"users", b"old")) is not None
    assert [k for k, _ in tx.scan_prefix(RECORD_PREFIX)] == [record_key(b"users", b"old")]
    assert tx.commit_with_results() == {}
    assert keys(users.scan_collection(b"users")) == [b"a", b"b"]
    assert keys(users.query_index_exact(b"users", b"email", b"x")) == [b"b"]


def test_staged_operations_see_earlier_ones(users):
    tx = users.transaction()
    tx.upsert_record(b"users", b"a", b"1", indexes=[(b"city", b"x")])
    tx.upsert_record(b"users", b"a", b"2", indexes=[(b"city", b"y")])
    tx.upsert_record(b"users", b"b", b"3")
    tx.delete_record(b"users", b"b")
    tx.commit()
    assert users.query_index_exact(b"users", b"city", b"x") == []
    assert keys(users.query_index_exact(b"users", b"city", b"y")) == [b"a"]
    assert users.get_record(b"users", b"b") is None


@pytest.mark.parametrize("stage, text", [
    (lambda tx: tx.upsert_record(b"never", b"a", b"1"), "collection does not exist"),
    (lambda tx: (tx.upsert_record(b"users", b"x", b"1", indexes=[(b"email", b"e")]),
                 tx.upsert_record(b"users", b"y", b"2", indexes=[(b"email", b"e")])), "unique index violation"),
    (lambda tx: tx.upsert_record(b"users", b"", b"1"), "primary key must not be empty"),
    (lambda tx: tx.upsert_record(b"users", b"x", b"1", indexes=[(b"nope", b"v")]), "index does not exist"),
])
def test_failed_staged_operation_abandons_the_whole_commit(users, stage, text):
    tx = users.transaction()
    tx.put(b"user-key", b"v")
    tx.upsert_record(b"users", b"first", b"1", indexes=[(b"city", b"c")])
    stage(tx)
    raises_exactly(OrvaneStoreError, text, tx.commit)
    raises_exactly(_native.TransactionFinishedError, "transaction is finished", tx.commit)
    assert users.get(b"user-key") is None
    assert users.scan_collection(b"users") == []
    assert users.query_index_exact(b"users", b"city", b"c") == []
    users.upsert_record(b"users", b"first", b"1")  # the store works again


def test_staging_index_and_results(users):
    tx = users.transaction()
    assert tx.upsert_record(b"users", b"a", b"1") is None
    assert tx.put_object(b"content") == 1
    assert tx.delete_record(b"users", b"a") is None
    results = tx.commit_with_results()
    assert list(results) == [1]
    assert results[1]["kind"] == "object"


def test_staging_on_a_finished_transaction(users):
    for finish in ("commit", "rollback"):
        tx = users.transaction()
        getattr(tx, finish)()
        raises_exactly(_native.TransactionFinishedError, "transaction is finished",
                       tx.upsert_record, b"users", b"a", b"1")
        raises_exactly(_native.TransactionFinishedError, "transaction is finished",
                       tx.delete_record, b"users", b"a")
        with pytest.raises(TypeError) as info:
            tx.upsert_record("users", b"a", b"1")
        assert str(info.value) == "argument 'collection': 'str' object is not an instance of 'bytes'"
        with pytest.raises(TypeError):
            tx.delete_record(b"users", bytearray(b"a"))


# ---- persistence and engine errors ------------------------------------------------------------


def test_everything_survives_reopen(store_path):
    with Store.open(store_path) as s:
        s.create_collection(b"users", schema_version=3, codec=b"c3")
        s.migrate_collection_schema(b"users", 3, 4, codec=b"c4")
        s.define_index(b"users", b"email", unique=True)
        s.upsert_record(b"users", b"a", b"1", indexes=[(b"email", b"x")])
        tx = s.transaction()
        tx.upsert_record(b"users", b"b", b"2", indexes=[(b"email", b"y")])
        tx.commit()
    with Store.open(store_path) as s:
        assert s.collection_definition(b"users") == (4, b"c4")
        assert s.collection_migrations(b"users") == [(3, 4, b"c4")]
        assert keys(s.scan_collection(b"users")) == [b"a", b"b"]
        assert values(s.query_index_range(b"users", b"email")) == [b"x", b"y"]
        raises_exactly(OrvaneStoreError, "unique index violation", s.upsert_record, b"users", b"c", b"3",
                       indexes=[(b"email", b"x")])
        assert s.define_index(b"users", b"email") is False


def test_engine_errors_are_wrapped_as_store_error(store_path):
    with Store.open(store_path) as s:
        s.create_collection(b"users")
        s.define_index(b"users", b"city")
    with Store.open(store_path, namespace_max_bytes=2000) as s:
        raises_exactly(OrvaneStoreError,
                       "store error: store namespace quota exceeded for internal:col: maximum 2000 value bytes",
                       s.upsert_record, b"users", b"a", b"v" * 3000)
        # Inside a transaction the same limit is met by the engine commit itself,
        # which the binding maps by the engine error's case.
        tx = s.transaction()
        tx.upsert_record(b"users", b"a", b"v" * 3000)
        with pytest.raises(_native.NamespaceQuotaError):
            tx.commit()
        assert s.get_record(b"users", b"a") is None
        s.upsert_record(b"users", b"a", b"small", indexes=[(b"city", b"x")])
    size = os.path.getsize(store_path)
    with Store.open(store_path, max_bytes=size) as s:
        text = f"store error: store storage quota exceeded: maximum {size} bytes"
        raises_exactly(OrvaneStoreError, text, s.upsert_record, b"users", b"b", b"v")
        raises_exactly(OrvaneStoreError, text, s.define_index, b"users", b"other")
        raises_exactly(OrvaneStoreError, text, s.delete_record, b"users", b"a")
        tx = s.transaction()
        tx.upsert_record(b"users", b"b", b"v")
        raises_exactly(OrvaneStoreError, text, tx.commit)
        assert s.get_record(b"users", b"a") == (b"a", b"small", [(b"city", b"x")])
