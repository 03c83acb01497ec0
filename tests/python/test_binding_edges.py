"""Further checks of the core binding: the engine error classes met at open and at a commit's begin, the
order of option conversions and option checks, calls that re-enter an object from inside a conversion,
the life of the engine store after its Store object is gone, and the default durability of Store.open."""
import faulthandler
import json
import struct
from pathlib import Path

import pytest

import orvane_store
from orvane_store import _native

from helpers import log_record, refuses_arguments, run_child

PUT, DELETE, COMMIT = 1, 2, 3
U64_MAX = 2**64 - 1
EXHAUSTED = "transaction or sequence counter exhausted"


def put_payload(key, value):
    return struct.pack("<I", len(key)) + key + value


@pytest.fixture
def write_store(tmp_path):
    """Writes a store file of a fresh header followed by the given records; gives its path."""
    fresh = tmp_path / "fresh.orvane"
    _native.Store.open(str(fresh)).close()
    header = fresh.read_bytes()[:64]

    def write(*records):
        path = tmp_path / "crafted.orvane"
        path.write_bytes(header + b"".join(records))
        return str(path)

    return write


# ---- Engine errors of open and verify keep the class of their case ------------------------------------

OPEN_ERRORS = [
    ("invalid operation payload", [log_record(PUT, 1, 1, b"\x01\x00"), log_record(COMMIT, 1, 2)],
     _native.CorruptionError, "invalid operation payload", True),
    ("non-monotonic sequence", [log_record(COMMIT, 1, 5), log_record(COMMIT, 2, 5)],
     _native.CorruptionError, "non-monotonic log sequence: previous 5, current 5", True),
    ("record after commit",
     [log_record(PUT, 1, 1, put_payload(b"k", b"v")), log_record(COMMIT, 1, 2),
      log_record(PUT, 1, 3, put_payload(b"x", b"y"))],
     _native.CorruptionError, "log contains a record after transaction 1 was committed", True),
    # Only the writer needs the next transaction id: verification reports such a file.
    ("transaction id at the u64 maximum", [log_record(PUT, U64_MAX, 1, put_payload(b"k", b"v"))],
     _native.OrvaneStoreError, EXHAUSTED, False),
]


@pytest.mark.parametrize("records, cls, message, in_verify", [c[1:] for c in OPEN_ERRORS],
                         ids=[c[0] for c in OPEN_ERRORS])
def test_open_and_verify_raise_the_class_of_the_engine_case(write_store, records, cls, message, in_verify):
    path = write_store(*records)
    before = Path(path).read_bytes()
    calls = (_native.Store.open, _native.Store.verify) if in_verify else (_native.Store.open,)
    for call in calls:
        with pytest.raises(_native.OrvaneStoreError) as info:
            call(path)
        assert type(info.value) is cls
        assert info.value.args == (message,)
    assert Path(path).read_bytes() == before


def test_a_failed_begin_finishes_the_transaction_and_gives_the_store_back(write_store):
    # The last transaction id is taken: every new engine transaction fails to begin.
    path = write_store(log_record(PUT, U64_MAX - 1, 1, put_payload(b"old", b"1")), log_record(COMMIT, U64_MAX - 1, 2))
    size = Path(path).stat().st_size
    store = _native.Store.open(path)
    assert store.get(b"old") == b"1"
    with pytest.raises(_native.OrvaneStoreError) as info:
        store.put(b"k", b"v")
    assert type(info.value) is _native.OrvaneStoreError and info.value.args == (EXHAUSTED,)

    for commit in (lambda tx: tx.commit(), lambda tx: tx.commit_with_results(), lambda tx: tx.__exit__(None, None, None)):
        tx = store.transaction()
        tx.put(b"k", b"v")
        with pytest.raises(_native.OrvaneStoreError) as info:
            commit(tx)
        assert type(info.value) is _native.OrvaneStoreError and info.value.args == (EXHAUSTED,)
        with pytest.raises(_native.TransactionFinishedError):
            tx.get(b"k")
        assert store.get(b"k") is None  # the slot is open again
    store.close()
    assert Path(path).stat().st_size == size  # nothing was written
    assert _native.Store.verify(path).committed_transactions == 1


# ---- Option conversions all come before the option checks ---------------------------------------------

def test_path_conversion_wins_over_option_errors():
    # The option rows of test_binder.test_option_conversion_errors show the other conversions winning too.
    with pytest.raises(TypeError, match="^argument 'path': "):
        _native.Store.open(b"/nowhere", max_bytes=0, durability="bad")


# ---- Calls that re-enter an object from inside a conversion ------------------------------------------

class CallsBack:
    """An integer whose conversion runs `action` first."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 1


def test_a_conversion_may_call_back_into_the_same_store(store):
    if not hasattr(store, "create_collection"):
        pytest.skip("collection methods are not built")
    seen = []

    def action():
        store.put(b"inner", b"v")
        seen.append(store.get(b"inner"))

    faulthandler.dump_traceback_later(60, exit=True)  # a conversion under the slot's lock would deadlock
    try:
        assert store.create_collection(b"c", codec=[CallsBack(action)])
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert seen == [b"v"]


def test_a_conversion_that_calls_back_into_the_same_transaction_is_refused(store):
    tx = store.transaction()
    if not hasattr(tx, "upsert_record"):
        tx.rollback()
        pytest.skip("record staging is not built")
    outcomes = []

    def attempt(call):
        try:
            call()
        except RuntimeError as e:
            outcomes.append((type(e), e.args))

    def action():
        attempt(lambda: tx.get(b"k"))
        attempt(lambda: tx.put(b"k", b"inner"))
        attempt(lambda: tx.commit())

    tx.upsert_record(b"c", b"pk", b"v", indexes=[(b"i", [CallsBack(action)])])
    assert outcomes == [(RuntimeError, ("Already mutably borrowed",)),
                        (RuntimeError, ("Already borrowed",)),
                        (RuntimeError, ("Already borrowed",))]
    assert tx.get(b"k") is None  # the refused put staged nothing
    assert tx.put(b"k", b"v") is None  # the borrow was given back
    tx.rollback()


# ---- The engine store after its Store object is released -----------------------------------------------

@pytest.mark.parametrize("finish", ["rollback", "release"])
def test_the_last_transaction_reference_closes_the_store(store_path, finish):
    store = _native.Store.open(store_path)
    store.put(b"k", b"committed")
    tx = store.transaction()
    del store
    tx.put(b"k", b"staged")
    if finish == "rollback":
        assert tx.rollback() is None
        with pytest.raises(_native.AlreadyOpenError):  # the slot holds the engine store again
            _native.Store.open(store_path)
    del tx
    with _native.Store.open(store_path) as again:
        assert again.get(b"k") == b"committed"


# ---- Defaults of Store.open ---------------------------------------------------------------------------

FAULTS_BUILD = Path(orvane_store.__file__).resolve().parents[1] / "faults"

SYNC_COUNTER = r'''
import ctypes, json, os, sys
from orvane_store import _native
seam = ctypes.CDLL(_native.__file__)
seam.orvane_fault_calls.argtypes = (ctypes.c_int,)
seam.orvane_fault_calls.restype = ctypes.c_uint64
SYNC = 3
counts = {}
for name, options in [("default", {}), ("strict", {"durability": "strict"}), ("data", {"durability": "data"}),
                      ("relaxed", {"durability": "relaxed"})]:
    s = _native.Store.open(os.path.join(sys.argv[1], name), **options)
    seam.orvane_fault_disarm()
    s.put(b"k", b"v")
    s.flush()
    counts[name] = seam.orvane_fault_calls(SYNC)
    s.close()
print(json.dumps(counts))
'''


@pytest.mark.skipif(not (FAULTS_BUILD / "orvane_store").is_dir(), reason="the fault-injection build is not built")
def test_the_default_durability_syncs_like_data(tmp_path):
    done = run_child(SYNC_COUNTER, tmp_path, build=FAULTS_BUILD, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    counts = json.loads(done.stdout)
    assert counts["relaxed"] == 0
    assert counts["default"] == counts["data"] > 0


# ---- Methods without parameters ----------------------------------------------------------------------

PARAMETERLESS = [("Store", "close"), ("Store", "flush"), ("Store", "transaction"), ("Store", "__enter__"),
                 ("Transaction", "commit"), ("Transaction", "commit_with_results"), ("Transaction", "rollback"),
                 ("Transaction", "__enter__")]


@pytest.mark.parametrize("cls, name", PARAMETERLESS, ids=[f"{c}.{n}" for c, n in PARAMETERLESS])
def test_methods_without_parameters_refuse_arguments_with_pythons_own_check(store, cls, name):
    tx = store.transaction()
    refuses_arguments(getattr(store if cls == "Store" else tx, name), f"{cls}.{name}")
    tx.rollback()
