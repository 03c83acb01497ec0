"""Failed file calls seen from Python.

The test-only fault build of the module (<build>/faults/orvane_store, built with -DORVANE_FAULT_TESTS=ON)
carries the platform layer's fault seam and exports three C functions to arm it. A child interpreter
imports that build and, for each scenario below, fails every file call the scenario makes in turn with a
full device, an exhausted quota, an I/O error or a torn write. Each time the call must raise the
exception class a caller relies on, reads must still give the committed data, the store must keep working
or refuse writes with IoError until it is reopened, reopening must give exactly the committed
transactions, and a failed maintenance copy must leave no temporary file and no half-made copy that
claims to be one. A second driver fails the write and sync calls with ENOMEM and checks that MemoryError is
raised only where the call left nothing behind.
"""
import json
from pathlib import Path

import pytest

import orvane_store

from helpers import run_child

FAULTS_BUILD = Path(orvane_store.__file__).resolve().parents[1] / "faults"

# The start of both child programs: the fault build's seam, armed through ctypes, and what both run.
SEAM = r'''
import ctypes, errno, hashlib, json, os, shutil, sys, tempfile
from orvane_store import _native

seam = ctypes.CDLL(_native.__file__)
seam.orvane_fault_arm.argtypes = (ctypes.c_int, ctypes.c_uint64, ctypes.c_int, ctypes.c_int64)
seam.orvane_fault_calls.argtypes = (ctypes.c_int,)
seam.orvane_fault_calls.restype = ctypes.c_uint64
OPEN, READ, WRITE, SYNC, TRUNCATE = range(5)


def content(store):
    return dict(store.scan_prefix(b""))


def transaction(s, d):
    t = s.transaction()
    t.put(b"t1", b"one")
    t.put(b"t2", b"v" * 3000)
    t.delete(b"beta")
    t.commit()
'''

DRIVER = SEAM + r'''

INJECTIONS = [
    ("write_enospc", WRITE, errno.ENOSPC, -1),
    ("write_edquot", WRITE, errno.EDQUOT, -1),
    ("write_eio", WRITE, errno.EIO, -1),
    ("write_torn", WRITE, errno.ENOSPC, 9),
    ("sync_eio", SYNC, errno.EIO, -1),
    ("sync_enospc", SYNC, errno.ENOSPC, -1),
    ("read_eio", READ, errno.EIO, -1),
    ("open_eio", OPEN, errno.EIO, -1),
    ("truncate_eio", TRUNCATE, errno.EIO, -1),
]
FULL_TEXT = "store cannot accept writes because the filesystem is full or the quota is exhausted"
REFUSAL = "store refuses writes after a failed write or sync; it must be reopened"
OBJECT = b"object two"


def typed(op, err):
    """The class of a failed core write: record writes and durability syncs report a full device."""
    if op in (WRITE, SYNC) and err in (errno.ENOSPC, errno.EDQUOT):
        return _native.DiskFullError
    return _native.IoError


def make_baseline(folder, torn=False):
    path = os.path.join(folder, "base.orvane")
    with _native.Store.open(path, durability="relaxed") as s:
        s.put(b"alpha", b"1")
        s.put(b"big", bytes(range(256)) * 80)  # the copies take several 8 KiB chunks
        s.create_collection(b"c")
        s.define_index(b"c", b"i")
        s.upsert_record(b"c", b"pk1", b"v1", indexes=[(b"i", b"x")])
        s.put_object(b"object one")
        s.create_workflow(b"flow", b"start", b"", 0)
        with s.transaction() as t:
            t.put(b"beta", b"2")
            t.delete(b"alpha")
    with open(path, "rb") as f:
        data = f.read()
    if torn:
        data += b"MLX1\x01" + bytes(16) + b"\xff\x00\x00\x00" + b"cut short"
    return data


def domain_transaction(s, d):
    t = s.transaction()
    t.put(b"d1", b"one")
    t.upsert_record(b"c", b"pk2", b"v2", indexes=[(b"i", b"y")])
    t.put_object(OBJECT)
    t.link_object(b"ns", b"name", hashlib.sha256(OBJECT).digest())
    t.delete_record(b"c", b"pk1")
    t.commit_with_results()


def only_workflow(s):
    ((key, _),) = s.scan_prefix(b"\xffmlx:wf:instance:")
    return key[-16:]


def workflow_step(s, d):
    s.set_workflow_step(only_workflow(s), b"next", b"w" * 3000, 5)


def workflow_transaction(s, d):
    workflow_id = only_workflow(s)
    t = s.transaction()
    t.put(b"w1", b"one")
    t.wait_until(workflow_id, 10, 5)
    t.complete_workflow(workflow_id, b"w" * 3000, 6)
    t.commit_with_results()


def copy(method):
    def run(s, d):
        getattr(s, method)(os.path.join(d, "copy.orvane"))
    return run


# name: (operation on the open store, whether it ends in a commit, classes it may raise)
STORE_SCENARIOS = {
    "put": (lambda s, d: s.put(b"new", b"n" * 100), True, "typed"),
    "delete": (lambda s, d: s.delete(b"beta"), True, "typed"),
    "transaction": (transaction, True, "typed"),
    "domain_transaction": (domain_transaction, True, "typed_or_domain"),
    "workflow_step": (workflow_step, True, "domain"),
    "workflow_transaction": (workflow_transaction, True, "typed_or_domain"),
    "flush": (lambda s, d: s.flush(), False, "typed"),
    "backup_to": (copy("backup_to"), False, "io"),
    "checkpoint_to": (copy("checkpoint_to"), False, "base"),
    "snapshot_to": (copy("snapshot_to"), False, "base"),
    "compact_copy_to": (copy("compact_copy_to"), False, "io_or_full"),
    "compact_generation_to": (copy("compact_generation_to"), False, "base"),
}
# Copies that leave nothing at the destination when they fail.
CLEAN_ON_FAILURE = {"checkpoint_to", "compact_generation_to", "restore_copy"}


class Case:
    def __init__(self, scenario, injection, nth):
        self.scenario, self.injection, self.nth = scenario, injection, nth
        self.dir = tempfile.mkdtemp(prefix="orvane-fault-")
        self.problems = []

    def check(self, ok, what):
        if not ok:
            self.problems.append("%s / %s at call %d: %s" % (self.scenario, self.injection[0], self.nth, what))

    def arm(self):
        _, op, err, short = self.injection
        seam.orvane_fault_disarm()
        seam.orvane_fault_arm(op, self.nth, err, short)

    def fired(self):
        return seam.orvane_fault_calls(self.injection[1]) >= self.nth

    def expect_class(self, exc, kind):
        _, op, err, _ = self.injection
        full = err in (errno.ENOSPC, errno.EDQUOT)
        cls = type(exc)
        msg = str(exc)
        if kind == "typed":
            self.check(cls is typed(op, err), "raised %s %r" % (cls.__name__, msg))
        elif kind == "typed_or_domain":
            # A write inside a staged domain operation keeps the base class and the domain's wrapping.
            inner = FULL_TEXT if cls is _native.OrvaneStoreError and full and op in (WRITE, SYNC) else "I/O error: "
            self.check(cls is typed(op, err) or (cls is _native.OrvaneStoreError and msg.startswith("store error: " + inner)),
                       "raised %s %r" % (cls.__name__, msg))
        elif kind == "domain":
            # A Store method of a domain wraps every engine failure: the base class and "store error: ...".
            inner = FULL_TEXT if full and op in (WRITE, SYNC) else "I/O error: "
            self.check(cls is _native.OrvaneStoreError and msg.startswith("store error: " + inner),
                       "raised %s %r" % (cls.__name__, msg))
        elif kind == "io":
            self.check(cls is _native.IoError, "raised %s %r" % (cls.__name__, msg))
        elif kind == "io_or_full":
            self.check(cls is _native.IoError or (full and cls is _native.DiskFullError), "raised %s %r" % (cls.__name__, msg))
        elif kind == "base":
            self.check(cls is _native.OrvaneStoreError, "raised %s %r" % (cls.__name__, msg))
        if cls is _native.DiskFullError:
            self.check(msg == FULL_TEXT, "message %r" % msg)
        if cls is _native.IoError:
            self.check(msg.startswith("I/O error: "), "message %r" % msg)

    def expect_clean_directory(self, failed):
        names = os.listdir(self.dir)
        self.check(not any(".checkpoint-" in n or ".source-" in n for n in names), "temporary files left: %r" % names)
        if failed and self.scenario in CLEAN_ON_FAILURE:
            self.check("copy.orvane" not in names, "a failed copy left its destination")

    def expect_copy_matches(self, source_content):
        dest = os.path.join(self.dir, "copy.orvane")
        _native.Store.verify(dest)
        with _native.Store.open(dest) as c:
            self.check(content(c) == source_content, "the copy differs from its source")

    def write_baseline(self, baseline):
        path = os.path.join(self.dir, "base.orvane")
        with open(path, "wb") as f:
            f.write(baseline)
        return path

    def attempt(self, call):
        """Runs `call` under the armed fault; gives the store error it raised (or None) and whether the fault fired."""
        self.arm()
        error = None
        try:
            call()
        except _native.OrvaneStoreError as e:
            error = e
        fired = self.fired()
        seam.orvane_fault_disarm()
        if not fired:
            self.check(error is None, "raised %r with no fault" % error)
        return error, fired

    def close(self):
        seam.orvane_fault_disarm()
        shutil.rmtree(self.dir, ignore_errors=True)


def store_case(case, baseline, golden):
    run, commits, kind = STORE_SCENARIOS[case.scenario]
    path = case.write_baseline(baseline)
    s = _native.Store.open(path)
    before = content(s)
    error, fired = case.attempt(lambda: run(s, case.dir))
    if not fired:
        if case.scenario in ("backup_to", "checkpoint_to", "snapshot_to", "compact_copy_to", "compact_generation_to"):
            case.expect_copy_matches(content(s))
        s.close()
        case.expect_clean_directory(False)
        return False
    case.check(error is not None, "a failed file call was reported as success")
    if error is not None:
        case.expect_class(error, kind)
    case.check(content(s) == before, "a failed call changed what reads see")

    # The store keeps working, or refuses writes until reopened; after a failed sync of the store file (a
    # commit's or a flush's) it must refuse.
    try:
        s.put(b"marker", b"m")
        case.check(not ((commits or case.scenario == "flush") and case.injection[1] == SYNC),
                   "took a write after a failed sync of the store file")
    except _native.IoError as e:
        case.check(str(e) == "I/O error: " + REFUSAL, "refusal message %r" % str(e))
    in_memory = content(s)
    s.close()
    case.expect_clean_directory(True)

    with _native.Store.open(path) as again:
        reopened = content(again)
        again.put(b"after-reopen", b"ok")
    case.check(reopened == in_memory or (commits and case.injection[1] == SYNC and reopened == golden),
               "reopening lost or invented committed data")
    with _native.Store.open(path) as again:
        case.check(again.get(b"after-reopen") == b"ok", "a write after reopening was lost")
    return True


def open_case(case, baseline, golden):
    path = case.write_baseline(baseline)
    error, fired = case.attempt(lambda: _native.Store.open(path, durability="strict").close())
    if not fired:
        return False
    case.check(error is not None, "a failed file call was reported as success")
    if error is not None:
        _, op, err, _ = case.injection
        want = _native.DiskFullError if op == SYNC and err in (errno.ENOSPC, errno.EDQUOT) else _native.IoError
        case.check(type(error) is want, "raised %s %r" % (type(error).__name__, str(error)))
    with _native.Store.open(path) as again:
        case.check(content(again) == golden, "reopening lost or invented committed data")
    return True


def restore_case(case, baseline, golden):
    source = case.write_baseline(baseline)
    dest = os.path.join(case.dir, "copy.orvane")
    error, fired = case.attempt(lambda: _native.Store.restore_copy(source, dest))
    if not fired:
        with open(dest, "rb") as f:
            case.check(f.read() == baseline, "the restored copy differs from its source")
        return False
    case.check(error is not None, "a failed file call was reported as success")
    if error is not None:
        case.expect_class(error, "io")
    case.expect_clean_directory(True)
    with open(source, "rb") as f:
        case.check(f.read() == baseline, "the restore changed its source")
    return True


def golden_for(scenario, baseline):
    folder = tempfile.mkdtemp(prefix="orvane-fault-golden-")
    try:
        path = os.path.join(folder, "base.orvane")
        with open(path, "wb") as f:
            f.write(baseline)
        with _native.Store.open(path) as s:
            if scenario in STORE_SCENARIOS:
                STORE_SCENARIOS[scenario][0](s, folder)
            return content(s)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main(scenario):
    folder = tempfile.mkdtemp(prefix="orvane-fault-base-")
    baseline = make_baseline(folder, torn=scenario == "open_repair")
    shutil.rmtree(folder)
    golden = golden_for(scenario, baseline)
    runner = {"open_repair": open_case, "restore_copy": restore_case}.get(scenario, store_case)
    problems, hits = [], 0
    for injection in INJECTIONS:
        for nth in range(1, 400):
            case = Case(scenario, injection, nth)
            try:
                hit = runner(case, baseline, golden)
            except Exception as e:  # an unexpected exception is a finding, not a crash of the driver
                case.check(False, "unexpected %s: %s" % (type(e).__name__, e))
                hit = False
            finally:
                case.close()
            hits += hit
            problems += case.problems
            if not hit or case.problems:
                break
    print(json.dumps({"hits": hits, "problems": problems}))


main(sys.argv[1])
'''

SCENARIOS = [
    "put", "delete", "transaction", "domain_transaction", "workflow_step", "workflow_transaction", "flush",
    "open_repair",
    "backup_to", "checkpoint_to", "snapshot_to", "compact_copy_to", "compact_generation_to", "restore_copy",
]


@pytest.mark.skipif(not (FAULTS_BUILD / "orvane_store").is_dir(),
                    reason="the fault build of the module is made with -DORVANE_FAULT_TESTS=ON")
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_every_failed_file_call_is_reported_and_loses_nothing(scenario, tmp_path):
    done = run_child(DRIVER, scenario, build=FAULTS_BUILD, env={"TMPDIR": str(tmp_path)}, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["problems"] == []
    assert result["hits"] > 0


# A file call that fails with ENOMEM is the process short of kernel memory, yet the class of the error must
# follow what the call left behind: MemoryError only when nothing of it took effect and the store goes on
# working (a record write that was cut back), IoError whenever the outcome is unknown (a failed sync of the
# store file) or the store now refuses writes (a failed cut-back). Each row: the operation, the durability
# mode, the faults armed as (call, nth, errno, torn length), the class raised, whether the store still takes
# writes, and whether a reopen shows the call's effect.
ENOMEM_DRIVER = SEAM + r'''

REFUSAL = "I/O error: store refuses writes after a failed write or sync; it must be reopened"
WRITE_NOMEM = (WRITE, 1, errno.ENOMEM, -1)
TORN_NOMEM = (WRITE, 1, errno.ENOMEM, 9)  # part of the record reached the file before the failure


def put(s, d):
    s.put(b"new", b"n" * 100)


def large_commit(s, d):
    # Its first records reach the file before the commit record, which a failure must cut off again.
    with s.transaction() as t:
        for i in range(40):
            t.put(b"big%02d" % i, bytes([i]) * 40000)


def push(s, d):
    s.push_queue(b"jobs", b"payload")


def flush(s, d):
    s.flush()


def backup(s, d):
    s.backup_to(os.path.join(d, "backup.orvane"))


# IoError carries the failed call's own text: the write's, when only its cut-back failed.
MEMORY, IO, IO_FULL, DOMAIN_IO = "MemoryError", errno.ENOMEM, errno.ENOSPC, "store error: I/O error"
ROWS = [
    # name, operation, durability, faults, raises, takes writes, reopen shows the call
    ("put data write", put, "data", [WRITE_NOMEM], MEMORY, True, False),
    ("put data torn write", put, "data", [TORN_NOMEM], MEMORY, True, False),
    ("put data sync", put, "data", [(SYNC, 1, errno.ENOMEM, -1)], IO, False, True),
    ("put strict write", put, "strict", [WRITE_NOMEM], MEMORY, True, False),
    ("put strict sync", put, "strict", [(SYNC, 1, errno.ENOMEM, -1)], IO, False, True),
    ("put data torn write, cut fails", put, "data", [TORN_NOMEM, (TRUNCATE, 1, errno.EIO, -1)], IO, False, False),
    ("put data full disk, cut fails", put, "data", [(WRITE, 1, errno.ENOSPC, 9), (TRUNCATE, 1, errno.EIO, -1)],
     IO_FULL, False, False),
    ("commit data write", transaction, "data", [WRITE_NOMEM], MEMORY, True, False),
    ("commit data sync", transaction, "data", [(SYNC, 1, errno.ENOMEM, -1)], IO, False, True),
    ("commit strict write", transaction, "strict", [WRITE_NOMEM], MEMORY, True, False),
    ("commit strict sync", transaction, "strict", [(SYNC, 1, errno.ENOMEM, -1)], IO, False, True),
    ("commit data cut fails", transaction, "data", [WRITE_NOMEM, (TRUNCATE, 1, errno.ENOMEM, -1)], IO, False, False),
    ("large commit write", large_commit, "data", [(WRITE, 2, errno.ENOMEM, -1)], MEMORY, True, False),
    ("large commit, cut of its early records fails", large_commit, "data",
     [(WRITE, 2, errno.ENOMEM, -1), (TRUNCATE, 2, errno.ENOMEM, -1)], IO, False, False),
    ("flush data sync", flush, "data", [(SYNC, 1, errno.ENOMEM, -1)], IO, False, False),
    ("flush strict sync", flush, "strict", [(SYNC, 1, errno.ENOMEM, -1)], IO, False, False),
    ("backup store sync", backup, "relaxed", [(SYNC, 1, errno.ENOMEM, -1)], IO, False, False),
    ("backup destination write", backup, "relaxed", [WRITE_NOMEM], IO, True, False),
    ("backup destination sync", backup, "relaxed", [(SYNC, 2, errno.ENOMEM, -1)], IO, True, False),
    ("push data write", push, "data", [WRITE_NOMEM], MEMORY, True, False),
    ("push data sync", push, "data", [(SYNC, 1, errno.ENOMEM, -1)], DOMAIN_IO, False, True),
]


def run(row, folder):
    name, operation, durability, faults, raises, takes_writes, shows_call = row
    problems = []
    path = os.path.join(folder, "store.orvane")
    with _native.Store.open(path) as s:
        s.put(b"beta", b"b")
    with _native.Store.open(path) as s:
        operation(s, folder)
        applied = content(s)
    os.remove(path)
    with _native.Store.open(path) as s:
        s.put(b"beta", b"b")
        before = content(s)

    s = _native.Store.open(path, durability=durability)
    for op, nth, err, short in faults:
        seam.orvane_fault_arm(op, nth, err, short)
    try:
        operation(s, folder)
        problems.append("no error")
    except BaseException as e:
        cls, text = type(e), str(e)
        if raises == MEMORY:
            ok = cls is MemoryError
        elif raises in (IO, IO_FULL):
            ok = cls is _native.IoError and text == "I/O error: " + os.strerror(raises)
        else:
            ok = cls is _native.OrvaneStoreError and text.startswith(raises)
        if not ok:
            want = raises if isinstance(raises, str) else "IoError of " + errno.errorcode[raises]
            problems.append("raised %s %r, expected %s" % (cls.__name__, text, want))
    finally:
        seam.orvane_fault_disarm()
    if content(s) != before:
        problems.append("the failed call changed what reads see")
    try:
        s.put(b"marker", b"m")
        if not takes_writes:
            problems.append("took a write after the failure")
    except _native.IoError as e:
        if takes_writes or str(e) != REFUSAL:
            problems.append("refused a write: %r" % str(e))
    marker = content(s).keys() - before.keys()  # the marker and its change record
    s.close()

    with _native.Store.open(path) as s:
        reopened = {k: v for k, v in content(s).items() if k not in marker}
    if reopened != (applied if shows_call else before):
        problems.append("a reopen shows %s of the call" % ("nothing" if shows_call else "part or all"))
    return problems


report = {}
for row in ROWS:
    folder = tempfile.mkdtemp(prefix="orvane-enomem-")
    try:
        report[row[0]] = run(row, folder)
    except Exception as e:  # a finding, not a crash of the driver
        report[row[0]] = ["unexpected %s: %s" % (type(e).__name__, e)]
    finally:
        shutil.rmtree(folder, ignore_errors=True)
print(json.dumps(report))
'''


@pytest.mark.skipif(not (FAULTS_BUILD / "orvane_store").is_dir(),
                    reason="the fault build of the module is made with -DORVANE_FAULT_TESTS=ON")
def test_enomem_is_memory_error_only_when_the_call_left_nothing(tmp_path):
    done = run_child(ENOMEM_DRIVER, build=FAULTS_BUILD, env={"TMPDIR": str(tmp_path)}, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert {name: problems for name, problems in report.items() if problems} == {}
    assert len(report) == 21
