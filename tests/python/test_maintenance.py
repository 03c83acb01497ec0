"""Store.backup_to, restore_copy, checkpoint_to, compact_copy_to, snapshot_to and compact_generation_to."""
import json
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import time

import pytest

from orvane_store import _native

import helpers
from helpers import raises_exactly

CHANGE_PREFIX = b"\xffmlx:cdc:change:"
COPY_METHODS = ["backup_to", "checkpoint_to", "compact_copy_to", "snapshot_to", "compact_generation_to"]
# Copies that create a new file (a backup writes in place, by design).
NEW_FILE_COPIES = ["checkpoint_to", "compact_copy_to", "snapshot_to", "compact_generation_to", "restore_copy"]
MODULE_DIR = str(pathlib.Path(_native.__file__).resolve().parents[1])


def change_tx_ids(store):
    return [struct.unpack(">Q", k[16:24])[0] for k, _ in store.scan_prefix(CHANGE_PREFIX)]


def leftovers(directory):
    return [n for n in os.listdir(directory) if ".checkpoint-" in n or ".source-" in n]


@pytest.fixture
def busy_store(store, tmp_path):
    """A store with some history whose file also holds overwritten and deleted keys."""
    for i in range(30):
        store.put(b"counter", str(i).encode())
    store.put(b"a", b"alpha")
    store.put(b"gone", b"x" * 100)
    store.delete(b"gone")
    return store


def test_backup_returns_the_file_length(busy_store, store_path, tmp_path):
    copied = busy_store.backup_to(pathlib.Path(tmp_path / "backup.db"))
    assert type(copied) is int
    assert copied == os.path.getsize(store_path)
    assert (tmp_path / "backup.db").read_bytes() == pathlib.Path(store_path).read_bytes()


def test_backup_onto_the_store_itself_is_not_an_io_error(store, store_path):
    raises_exactly(_native.OrvaneStoreError, "backup destination must differ from source store",
                   store.backup_to, store_path)


def test_checkpoint_dict(busy_store, store_path, tmp_path):
    report = busy_store.checkpoint_to(str(tmp_path / "cp.db"))
    assert list(report) == ["source_store_id", "checkpoint_store_id", "file_bytes", "valid_bytes", "keys",
                            "committed_transactions", "pending_transactions"]
    verified = _native.Store.verify(str(tmp_path / "cp.db"))
    assert report["source_store_id"] == report["checkpoint_store_id"] == verified.store_id
    assert report["file_bytes"] == report["valid_bytes"] == os.path.getsize(store_path)
    assert report["keys"] == len(busy_store.scan_prefix(b""))
    assert report["committed_transactions"] == 33
    assert report["pending_transactions"] == 0
    assert leftovers(tmp_path) == []


def test_compaction_dict_and_reclaimed_bytes(busy_store, store_path, tmp_path):
    report = busy_store.compact_copy_to(str(tmp_path / "c.db"))
    assert list(report) == ["source_bytes", "compacted_bytes", "bytes_reclaimed", "keys"]
    live = busy_store.scan_prefix(b"")
    assert report["keys"] == len(live)
    assert report["compacted_bytes"] == 64 + sum(33 + len(k) + len(v) for k, v in live) + 29
    assert report["source_bytes"] == os.path.getsize(store_path)
    assert report["bytes_reclaimed"] == report["source_bytes"] - report["compacted_bytes"] > 0


def test_reclaimed_bytes_never_go_negative(tmp_path):
    # One put without history: the compacted copy is exactly as large as the source,
    # and a generation (one more commit record) is larger.
    with _native.Store.open(str(tmp_path / "s.db")) as s:
        s.put(b"k", b"v")
        assert s.compact_copy_to(str(tmp_path / "c.db"))["bytes_reclaimed"] == 0
        generation = s.compact_generation_to(str(tmp_path / "g.db"))
        assert generation["generation_bytes"] > generation["source_bytes"]
        assert generation["bytes_reclaimed"] == 0


def test_snapshot_dict(busy_store, store_path, tmp_path):
    destination = str(tmp_path / "snap.db")
    report = busy_store.snapshot_to(destination)
    assert list(report) == ["destination", "source_store_id", "snapshot_store_id", "keys", "source_bytes",
                            "snapshot_bytes"]
    assert type(report["destination"]) is type(pathlib.Path(destination))
    assert report["destination"] == pathlib.Path(destination)
    assert report["snapshot_store_id"] == _native.Store.verify(destination).store_id
    assert report["snapshot_store_id"] != report["source_store_id"]
    assert report["keys"] == len(busy_store.scan_prefix(b""))
    assert report["snapshot_bytes"] == os.path.getsize(destination)
    assert report["source_bytes"] == os.path.getsize(store_path)


def test_generation_continues_the_source_counters(busy_store, tmp_path):
    destination = str(tmp_path / "g.db")
    report = busy_store.compact_generation_to(destination)
    assert list(report) == ["store_id", "source_bytes", "generation_bytes", "bytes_reclaimed", "keys",
                            "high_water_tx_id", "high_water_sequence"]
    assert report["store_id"] == _native.Store.verify(destination).store_id
    assert report["generation_bytes"] == os.path.getsize(destination)
    pairs = busy_store.scan_prefix(b"")
    busy_store.close()
    with _native.Store.open(destination) as g:
        assert g.scan_prefix(b"") == pairs
        g.put(b"next", b"1")
        assert max(change_tx_ids(g)) == report["high_water_tx_id"] + 1
    assert leftovers(tmp_path) == []


def test_generation_of_a_store_kept_with_a_zero_tail(store_path, tmp_path):
    with _native.Store.open(store_path) as s:
        s.put(b"k", b"v")
    with open(store_path, "ab") as f:
        f.write(bytes(300))  # what a power loss leaves after unsynced appends
    destination = str(tmp_path / "g.db")
    with _native.Store.open(store_path, repair_torn_tail=False) as s:
        s.compact_generation_to(destination)
    with _native.Store.open(destination) as g:
        assert g.get(b"k") == b"v"


def test_compacted_copy_never_reuses_carried_transaction_ids(busy_store, tmp_path):
    destination = str(tmp_path / "c.db")
    busy_store.compact_copy_to(destination)
    carried = change_tx_ids(busy_store)
    with _native.Store.open(destination) as copy:
        copy.put(b"after", b"1")
        copy.put(b"again", b"2")
        ids = change_tx_ids(copy)
        # Every earlier change record survives and the new ones lie above them.
        assert ids[:len(carried)] == carried
        assert ids[len(carried):] and min(ids[len(carried):]) > max(carried)


def test_restore_copy_needs_no_open_store(busy_store, store_path, tmp_path):
    busy_store.close()
    report = _native.Store.restore_copy(store_path, pathlib.Path(tmp_path / "r.db"))
    assert list(report) == ["bytes", "keys", "store_id"]
    assert report["store_id"] == _native.Store.verify(store_path).store_id
    assert report["bytes"] == os.path.getsize(store_path)
    assert (tmp_path / "r.db").read_bytes() == pathlib.Path(store_path).read_bytes()
    # Called on a closed instance, it ignores the instance.
    assert busy_store.restore_copy(store_path, str(tmp_path / "r2.db"))["keys"] == report["keys"]


def test_restore_refusals(store, store_path, tmp_path):
    store.put(b"k", b"v")
    raises_exactly(_native.AlreadyOpenError, "store is already open by another writer",
                   _native.Store.restore_copy, store_path, str(tmp_path / "r.db"))
    store.close()
    existing = tmp_path / "existing.db"
    existing.write_bytes(b"keep")
    torn = tmp_path / "torn.db"
    torn.write_bytes(pathlib.Path(store_path).read_bytes() + b"MLX1")
    corrupt = tmp_path / "corrupt.db"
    corrupt.write_bytes(pathlib.Path(store_path).read_bytes() + b"x" * 30)
    cases = [
        (_native.IoError, "I/O error: restore destination must differ from source store",
         str(tmp_path / "missing.db"), str(tmp_path) + "//missing.db"),
        (_native.IoError, "I/O error: restore source has a torn tail", str(torn), str(tmp_path / "r1.db")),
        (_native.IoError, "I/O error: File exists", store_path, str(existing)),
        (_native.CorruptionError, "log error: record has invalid magic bytes", str(corrupt), str(tmp_path / "r2.db")),
    ]
    for cls, text, source, destination in cases:
        raises_exactly(cls, text, _native.Store.restore_copy, source, destination)
    assert existing.read_bytes() == b"keep"
    assert not (tmp_path / "r1.db").exists() and not (tmp_path / "r2.db").exists()


@pytest.mark.parametrize("method, cls, text", [
    ("checkpoint_to", _native.OrvaneStoreError, "checkpoint destination already exists"),
    ("compact_copy_to", _native.IoError, "I/O error: compaction destination already exists"),
    ("snapshot_to", _native.OrvaneStoreError, "store error: I/O error: compaction destination already exists"),
    ("compact_generation_to", _native.OrvaneStoreError, "generation destination already exists"),
])
def test_existing_destination_is_refused_and_left_alone(store, tmp_path, method, cls, text):
    existing = tmp_path / "existing.db"
    existing.write_bytes(b"keep")
    raises_exactly(cls, text, getattr(store, method), str(existing))
    assert existing.read_bytes() == b"keep"
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("method, cls, text", [
    ("checkpoint_to", _native.OrvaneStoreError, "checkpoint destination must differ from source store"),
    ("compact_copy_to", _native.IoError, "I/O error: compaction destination must differ from source store"),
    ("snapshot_to", _native.OrvaneStoreError,
     "store error: I/O error: compaction destination must differ from source store"),
    ("compact_generation_to", _native.OrvaneStoreError, "generation destination must differ from source store"),
])
def test_own_path_is_refused(store, store_path, method, cls, text):
    before = pathlib.Path(store_path).read_bytes()
    raises_exactly(cls, text, getattr(store, method), store_path)
    assert pathlib.Path(store_path).read_bytes() == before


@pytest.mark.parametrize("method", COPY_METHODS)
def test_slot_states_and_argument_errors(store, tmp_path, method):
    destination = str(tmp_path / "d.db")
    tx = store.transaction()
    raises_exactly(_native.StoreBusyError, "store is exclusively borrowed by an active transaction",
                   getattr(store, method), destination)
    tx.rollback()
    store.close()
    raises_exactly(_native.StoreClosedError, "store is closed", getattr(store, method), destination)
    # Conversion comes before the slot check, and nothing is created.
    with pytest.raises(TypeError, match="argument 'destination'"):
        getattr(store, method)(destination.encode())
    assert not os.path.exists(destination)


def test_restore_copy_ignores_a_busy_instance(store, tmp_path):
    other = tmp_path / "other.db"
    with _native.Store.open(str(other)) as s:
        s.put(b"k", b"v")
    tx = store.transaction()
    assert store.restore_copy(str(other), str(tmp_path / "r.db"))["keys"] == 2
    tx.rollback()
    with pytest.raises(TypeError, match="argument 'source'"):
        _native.Store.restore_copy(b"x", str(tmp_path / "r.db"))
    with pytest.raises(TypeError, match="argument 'destination'"):
        _native.Store.restore_copy(str(other), b"x")


def test_failed_copies_leave_the_store_usable(store, tmp_path):
    store.put(b"k", b"v")
    for method in COPY_METHODS[1:]:
        with pytest.raises(_native.OrvaneStoreError):
            getattr(store, method)(str(tmp_path / "missing" / "d.db"))
    store.put(b"k2", b"v2")
    assert store.get(b"k2") == b"v2"
    assert leftovers(tmp_path) == []


# ---- Paths that are not regular files ---------------------------------------------------------------

FIFO_CHILD = r"""
import json, sys
from orvane_store import _native
call, fifo, store_path, destination = sys.argv[1:5]
try:
    if call == "verify":
        _native.Store.verify(fifo)
    elif call == "restore_copy":
        _native.Store.restore_copy(fifo, destination)
    elif call == "open":
        _native.Store.open(fifo)
    else:
        with _native.Store.open(store_path) as s:
            s.backup_to(fifo)
    print(json.dumps(None))
except _native.OrvaneStoreError as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""


def run_child(code, *args, timeout=30, **kwargs):
    """Runs `code` in a fresh interpreter that imports this build of the module."""
    return helpers.run_child(code, *args, build=MODULE_DIR, timeout=timeout, **kwargs)


@pytest.mark.parametrize("call", ["verify", "restore_copy", "backup_to", "open"])
def test_a_fifo_is_refused_without_blocking(tmp_path, call):
    # Opening a FIFO waits for a peer, with the GIL held; each call runs in a child so that a hang fails
    # the test (the child is killed at the deadline) instead of stopping the run.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with _native.Store.open(str(tmp_path / "s.db")) as s:
        s.put(b"k", b"v")
    try:
        done = run_child(FIFO_CHILD, call, fifo, tmp_path / "s.db", tmp_path / "restored.db", timeout=20,
                         cwd=tmp_path)
    except subprocess.TimeoutExpired:
        pytest.fail("%s blocked on a FIFO" % call)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == ["IoError", "I/O error: not a regular file"]
    assert sorted(os.listdir(tmp_path)) == ["fifo", "s.db"]


def test_backup_to_a_device_still_works(busy_store, store_path):
    assert busy_store.backup_to("/dev/null") == os.path.getsize(store_path)


# ---- Relative store paths ----------------------------------------------------------------------------

@pytest.mark.parametrize("method, cls, text", [
    ("backup_to", _native.OrvaneStoreError, "backup destination must differ from source store"),
    ("checkpoint_to", _native.OrvaneStoreError, "checkpoint destination must differ from source store"),
    # Without resolving anything, "../store.ost" is not the store's path: it names an existing file.
    ("compact_copy_to", _native.IoError, "I/O error: compaction destination already exists"),
    ("snapshot_to", _native.OrvaneStoreError, "store error: I/O error: compaction destination already exists"),
    ("compact_generation_to", _native.OrvaneStoreError, "generation destination already exists"),
])
def test_a_store_opened_by_a_relative_path_survives_chdir(tmp_path, monkeypatch, method, cls, text):
    home = tmp_path / "home"
    (home / "sub").mkdir(parents=True)
    monkeypatch.chdir(home)
    with _native.Store.open("store.ost") as store:
        store.put(b"k", b"v")
        before = (home / "store.ost").read_bytes()
        monkeypatch.chdir(home / "sub")
        # The store's own file, named from the new directory, is refused.
        raises_exactly(cls, text, getattr(store, method), "../store.ost")
        assert (home / "store.ost").read_bytes() == before
        # The store's relative name now names another file, which the copy creates.
        getattr(store, method)("store.ost")
        pairs = store.scan_prefix(b"")
    assert sorted(os.listdir(home / "sub")) == ["store.ost"]
    with _native.Store.open(str(home / "sub" / "store.ost")) as copy:
        assert copy.scan_prefix(b"") == pairs


# ---- Copies killed part way ----------------------------------------------------------------------------

KILL_CHILD = r"""
import sys
from orvane_store import _native
method, source, destination = sys.argv[1:4]
if method == "restore_copy":
    print("go", flush=True)
    _native.Store.restore_copy(source, destination)
else:
    with _native.Store.open(source) as s:
        print("go", flush=True)
        getattr(s, method)(destination)
"""
TEMPORARY = re.compile(r"\.copy\.ost\.(checkpoint|source|generation|restore|compact|snapshot)-[0-9a-f]{16}\.tmp")


def temporaries(directory):
    return [n for n in os.listdir(directory) if TEMPORARY.fullmatch(n)]


def temporary_larger_than(directory, size):
    for name in temporaries(directory):
        try:
            if os.stat(os.path.join(directory, name)).st_size > size:
                return True
        except FileNotFoundError:
            pass
    return False


# When the parent kills the copy: as soon as a temporary exists, once one holds a few MiB, and as soon as
# the destination has its name (during the directory sync or the removal of the temporaries).
KILL_POINTS = {
    "temporary_created": lambda d: bool(temporaries(d)),
    "temporary_half_written": lambda d: temporary_larger_than(d, 3 << 20),
    "destination_named": lambda d: os.path.exists(os.path.join(d, "copy.ost")),
}


@pytest.fixture(scope="module")
def big_source(tmp_path_factory):
    """A closed store of 60,000 keys (about 12 MiB with its change records), its bytes and its pairs."""
    path = tmp_path_factory.mktemp("big") / "source.ost"
    with _native.Store.open(str(path), durability="relaxed") as s:
        with s.transaction() as t:
            for i in range(60000):
                t.put(b"key%08d" % i, b"value-%020d" % i)
        pairs = dict(s.scan_prefix(b""))
    return path.read_bytes(), pairs


@pytest.mark.parametrize("point", list(KILL_POINTS))
@pytest.mark.parametrize("method", NEW_FILE_COPIES)
def test_a_killed_copy_leaves_no_destination_or_a_complete_one(big_source, tmp_path, method, point):
    data, pairs = big_source
    source = tmp_path / "source.ost"
    source.write_bytes(data)
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    child = subprocess.Popen([sys.executable, "-c", KILL_CHILD, method, str(source), str(tmp_path / "copy.ost")],
                             cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "go"
        deadline = time.monotonic() + 60
        while child.poll() is None and time.monotonic() < deadline:
            if KILL_POINTS[point](tmp_path):
                child.kill()
                break
        assert child.wait(timeout=60) in (0, -9), child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
        child.stdout.close()
        child.stderr.close()

    leftovers_now = sorted(set(os.listdir(tmp_path)) - {"source.ost", "copy.ost"})
    assert leftovers_now == sorted(temporaries(tmp_path))
    assert source.read_bytes() == data
    if (tmp_path / "copy.ost").exists():
        _native.Store.verify(str(tmp_path / "copy.ost"))
        with _native.Store.open(str(tmp_path / "copy.ost")) as copy:
            assert dict(copy.scan_prefix(b"")) == pairs
