"""A Store inherited through os.fork belongs to the process that opened it: the child reads, but every write,
flush and maintenance copy is refused, and whatever the child does with the handle leaves the opener's lock and
file alone."""

import json
import os
import subprocess
import sys
import traceback

import pytest

import orvane_store
from orvane_store import _native

from helpers import user_pairs

REFUSED = "I/O error: store was opened by another process"


def run_in_child(fn):
    """Runs fn() in a forked child and gives what it returned (through JSON); the child ends with os._exit."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read)
            with os.fdopen(write, "w") as out:
                json.dump(fn(), out)
            code = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    os.close(write)
    with os.fdopen(read) as inp:
        reported = inp.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, "the child failed"
    return json.loads(reported)


def outcome(call):
    """The class name and text of the exception `call` raises, or None."""
    try:
        call()
    except Exception as e:  # noqa: BLE001 - every outcome is compared
        return [type(e).__name__, str(e)]
    return None


def commit_in_child(store, _):
    txn = store.transaction()
    txn.put(b"t", b"child")
    txn.commit()


# Each write of the inherited handle and its refusal. The object put and the maintenance copies with error types
# of their own wrap the engine's refusal as any other engine failure of theirs.
WRITES = [
    ("put", lambda s, d: s.put(b"k", b"child"), "IoError", REFUSED),
    ("delete", lambda s, d: s.delete(b"k"), "IoError", REFUSED),
    ("transaction begun in the child", commit_in_child, "IoError", REFUSED),
    ("flush", lambda s, d: s.flush(), "IoError", REFUSED),
    ("backup_to", lambda s, d: s.backup_to(d), "IoError", REFUSED),
    ("compact_copy_to", lambda s, d: s.compact_copy_to(d), "IoError", REFUSED),
    ("checkpoint_to", lambda s, d: s.checkpoint_to(d), "OrvaneStoreError", "store error: " + REFUSED),
    ("snapshot_to", lambda s, d: s.snapshot_to(d), "OrvaneStoreError", "store error: " + REFUSED),
    ("compact_generation_to", lambda s, d: s.compact_generation_to(d), "OrvaneStoreError", "store error: " + REFUSED),
    ("put_object", lambda s, d: s.put_object(b"child"), "OrvaneStoreError", "store error: " + REFUSED),
]


def test_a_forked_child_reads_but_every_write_is_refused(store, store_path, tmp_path):
    store.put(b"k", b"parent")
    before = open(store_path, "rb").read()

    def child():
        refusals = {name: outcome(lambda: write(store, str(tmp_path / name.replace(" ", "-"))))
                    for name, write, _, _ in WRITES}
        reads = [repr(store.get(b"k")), repr(store.scan_prefix(b"k"))]
        return {"refusals": refusals, "reads": reads}

    seen = run_in_child(child)
    assert seen["refusals"] == {name: [cls, text] for name, _, cls, text in WRITES}
    assert seen["reads"] == [repr(b"parent"), repr([(b"k", b"parent")])]
    assert sorted(os.listdir(tmp_path)) == ["store.orvane"], "no copy was made"
    assert open(store_path, "rb").read() == before

    store.put(b"after", b"parent")
    store.close()
    reopened = _native.Store.open(store_path)
    assert user_pairs(reopened.scan_prefix(b"")) == [(b"after", b"parent"), (b"k", b"parent")]
    reopened.close()


# Opens the store, forks, lets the child end its inherited handle as argv[2] says, then reports what a third
# process (running argv[3]) gets from Store.open, and commits on.
DRIVER = r'''
import gc, os, subprocess, sys
from orvane_store import _native

path, ending = sys.argv[1], sys.argv[2]
store = _native.Store.open(path)
store.put(b"before", b"1")
pid = os.fork()
if pid == 0:
    if ending == "close":
        store.close()
        os._exit(0)
    if ending == "drop":
        del store
        gc.collect()
        os._exit(0)
    if ending == "exit":
        sys.exit(0)  # the interpreter's finalization drops the store
    os._exit(0)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0
third = subprocess.run([sys.executable, "-c", sys.argv[3], path], capture_output=True, text=True, check=True)
print(third.stdout.strip())
for i in range(3):
    store.put(b"after%d" % i, b"2")
store.close()
'''

OPEN = r'''
import sys
from orvane_store import _native
try:
    _native.Store.open(sys.argv[1]).close()
    print("opened")
except _native.OrvaneStoreError as e:
    print(type(e).__name__, e)
'''


@pytest.mark.parametrize("ending", ["close", "drop", "exit", "os._exit"])
def test_a_forked_child_ending_its_handle_leaves_the_opener_its_lock(store_path, tmp_path, ending):
    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(os.path.abspath(orvane_store.__file__)))
    env["PYTHONPATH"] = root + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run([sys.executable, "-c", DRIVER, store_path, ending, OPEN], capture_output=True, text=True,
                          env=env, cwd=tmp_path, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "AlreadyOpenError store is already open by another writer"

    reopened = _native.Store.open(store_path)
    assert user_pairs(reopened.scan_prefix(b"")) == [(b"after0", b"2"), (b"after1", b"2"), (b"after2", b"2"),
                                                     (b"before", b"1")]
    reopened.close()
