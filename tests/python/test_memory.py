"""Running out of memory inside a call, and closing a store whose slot was poisoned.

A child interpreter opens a store, makes its test data, then caps its address space a little above what
it already uses, so that the one large allocation the call needs fails. The call must raise MemoryError and
change nothing; the store must go on working under the same cap, close, and reopen with every earlier
commit. A store whose slot an internal fault poisoned (forced through the fault build of the module) must
still give its file back on close.
"""
import json
import os
import textwrap
from pathlib import Path

import pytest

from orvane_store import _native

from helpers import run_child

BUILD = Path(_native.__file__).resolve().parents[1]
FAULTS_BUILD = BUILD / "faults"

OUT_OF_MEMORY = textwrap.dedent(r'''
    import json, resource, sys
    from orvane_store import _native

    path, case = sys.argv[1], sys.argv[2]
    BIG = 300 << 20

    def content(s):
        return dict(s.scan_prefix(b""))

    def commit_big(s, payload):
        t = s.transaction()
        t.put(b"staged", b"small")
        t.push_queue(b"q", b"staged")
        t.put(b"big", payload)  # staged without a copy: the commit makes the first
        held = sys.getrefcount(payload)
        try:
            t.commit()
        finally:
            # A failed commit finishes the transaction and lets go of what it staged.
            report.setdefault("released", sys.getrefcount(payload) == held - 1)
            try:
                t.put(b"again", b"x")
                report.setdefault("finished", False)
            except _native.TransactionFinishedError:
                report.setdefault("finished", True)

    # case: (payload size, setup on the open store, the call that cannot fit, a call like it that fits)
    CASES = {
        "put": (BIG, None, lambda s, p: s.put(b"big", p), lambda s: s.put(b"big", b"fits")),
        "push_queue": (BIG, None, lambda s, p: s.push_queue(b"q", p), lambda s: s.push_queue(b"q", b"fits")),
        "append_stream": (BIG, None, lambda s, p: s.append_stream(b"st", p),
                          lambda s: s.append_stream(b"st", b"fits")),
        "create_workflow": (BIG, None, lambda s, p: s.create_workflow(b"flow", b"start", p, 0),
                            lambda s: s.create_workflow(b"flow", b"start", b"fits", 0)),
        "commit": (BIG, None, commit_big, lambda s: commit_big(s, b"fits")),
        "get": (0, lambda s: s.put(b"big", bytes(32 << 20)), lambda s, p: s.get(b"big"),
                lambda s: s.get(b"before")),
    }
    size, setup, call, fitting = CASES[case]
    report = {}

    s = _native.Store.open(path)
    s.put(b"before", b"1")
    s.push_queue(b"q", b"first")
    if setup:
        setup(s)
    before = content(s)
    payload = bytes(size)  # zero pages: address space, not memory

    vm = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap = (vm << 10) + (16 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    try:
        call(s, payload)
        report["raised"] = None
    except BaseException as e:
        report["raised"] = type(e).__name__
    # Lifted for the check: reading a large value back needs more than the cap.
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    report["unchanged"] = content(s) == before
    # Under the same cap, a call that fits goes through.
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    fitting(s)
    s.put(b"after", b"2")
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    expected = content(s)
    report["kept"] = {k.decode("latin-1") for k in expected} >= {"before", "after"}
    s.close()
    with _native.Store.open(path) as again:
        report["reopened"] = content(again) == expected
    print(json.dumps(report))
''')


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer aborts on memory exhaustion instead of failing the allocation")
@pytest.mark.parametrize("case", ["put", "push_queue", "append_stream", "create_workflow", "commit", "get"])
def test_a_call_that_runs_out_of_memory_raises_memory_error_and_leaves_the_store_working(case, tmp_path):
    done = run_child(OUT_OF_MEMORY, tmp_path / "s.orvane", case, build=BUILD, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    expected = {"raised": "MemoryError", "unchanged": True, "kept": True, "reopened": True}
    if case == "commit":
        expected.update(finished=True, released=True)
    assert report == expected


POISONED = textwrap.dedent(r'''
    import ctypes, sys
    from orvane_store import _native

    path = sys.argv[1]
    seam = ctypes.PyDLL(_native.__file__)
    seam.orvane_fault_poison_slot.argtypes = (ctypes.py_object,)
    seam.orvane_fault_poison_slot.restype = ctypes.py_object

    def outcome(call):
        try:
            call()
            return "ok"
        except BaseException as e:
            return "%s: %s" % (type(e).__name__, e)

    def poisoned(s):
        print(outcome(lambda: seam.orvane_fault_poison_slot(s)))
        print(outcome(lambda: s.get(b"k")))

    s = _native.Store.open(path)
    s.put(b"k", b"v")
    poisoned(s)
    print(outcome(s.close))
    print(outcome(s.close))
    print(outcome(lambda: s.get(b"k")))
    again = _native.Store.open(path)  # the first object is still alive
    print(again.get(b"k"))
    poisoned(again)

    def leave_block():
        with again:
            again.put(b"unreached", b"")
    print(outcome(leave_block))
    with _native.Store.open(path) as third:
        print(third.get(b"k"))
''')


@pytest.mark.skipif(not (FAULTS_BUILD / "orvane_store").is_dir(),
                    reason="the fault build of the module is made with -DORVANE_FAULT_TESTS=ON")
def test_closing_a_poisoned_store_releases_its_file_and_still_reports_the_poison(tmp_path):
    done = run_child(POISONED, tmp_path / "s.orvane", build=FAULTS_BUILD, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    fault = "InternalFault: forced internal fault"
    poison = "RuntimeError: Orvane Store binding lock was poisoned"
    assert done.stdout.splitlines() == [
        fault, poison,                 # the fault, then every call on the slot
        poison, poison, poison,        # close releases the file but reports the poison, each time
        "b'v'",                        # the path opens again while the first object lives
        fault, poison,
        poison,                        # leaving a with block closes, and reports the poison
        "b'v'",
    ]


SWEEP = textwrap.dedent(r'''
    import ctypes, json, os, shutil, sys
    from orvane_store import _native

    seam = ctypes.CDLL(_native.__file__)
    seam.orvane_alloc_fail.argtypes = (ctypes.c_uint64, ctypes.c_int)
    seam.orvane_alloc_failed.argtypes = (ctypes.c_uint64,)
    seam.orvane_alloc_failed.restype = ctypes.c_int
    folder, case, sticky = sys.argv[1], sys.argv[2], sys.argv[3] == "sticky"
    MUST_REOPEN = "store must be reopened: a committed transaction could not be applied in memory"

    def content(s):
        return dict(s.scan_prefix(b""))

    def shape(s):
        """What a call's effect shows once its random job ids are set aside: the user pairs, the number of
        keys and value bytes under each internal prefix ("\xffmlx:job:data:", ...)."""
        pairs = content(s)
        counts = {}
        for k, v in pairs.items():
            head = b":".join(k.split(b":")[:3]) if k.startswith(b"\xff") else None
            n, size = counts.get(head, (0, 0))
            counts[head] = (n + 1, size + len(v))
        return ({k: v for k, v in pairs.items() if not k.startswith(b"\xff")}, sorted(counts.items(), key=repr))

    def key(i):
        return b"k" * 4000 + b"%06d" % i  # keys sharing a long beginning: long separators

    def staged_commit(s):
        t = s.transaction()
        for i in range(1, 240, 3):
            t.put(key(i), b"new")
        for i in range(0, 60, 4):
            t.delete(key(i))
        t.push_queue(b"q", b"staged")
        t.enqueue_job(b"h", b"staged", 5)
        return t.commit

    # case: what to stage before memory runs short, giving the call that then runs
    CASES = {
        "put": lambda s: lambda: s.put(key(1), b"new"),
        "delete": lambda s: lambda: s.delete(key(2)),
        "commit": staged_commit,
        "push_queue": lambda s: lambda: s.push_queue(b"q", b"pushed"),
        "submit_job": lambda s: lambda: s.submit_job(b"h", b"p", 5),
        # One schedule fires per call: each fire commits on its own.
        "tick_schedules": lambda s: lambda: s.tick_schedules(1_000, 1),
    }

    baseline = os.path.join(folder, "baseline.orvane")
    with _native.Store.open(baseline) as s:
        with s.transaction() as t:
            for i in range(0, 240, 2):
                t.put(key(i), b"old")
        for i in range(20):
            s.create_schedule(b"h", b"p%d" % i, 0)

    path = os.path.join(folder, "s.orvane")

    def fresh():
        shutil.copyfile(baseline, path)
        return _native.Store.open(path, durability="relaxed")

    with fresh() as s:
        before = content(s)
        CASES[case](s)()
        golden = shape(s)

    problems, outcomes = [], {"applied": 0, "unchanged": 0, "must_reopen": 0}
    for nth in range(1, 100_000):
        s = fresh()
        call = CASES[case](s)
        seam.orvane_alloc_fail(nth, int(sticky))
        try:
            call()
            raised = None
        except BaseException as e:
            raised = e
        hit = seam.orvane_alloc_failed(nth)
        if not hit:
            if raised is not None or shape(s) != golden:
                problems.append("%d: went through wrongly: %r" % (nth, raised))
            s.close()
            break
        if raised is None:
            outcomes["applied"] += 1
            if shape(s) != golden:
                problems.append("%d: returned with part of the call applied" % nth)
        elif type(raised) is not MemoryError:
            problems.append("%d: raised %s: %s" % (nth, type(raised).__name__, raised))
        else:
            try:
                now = content(s)
            except _native.OrvaneStoreError as e:
                now = str(e)
            if now == MUST_REOPEN:
                outcomes["must_reopen"] += 1
                if not sticky:
                    problems.append("%d: one failed allocation left a store to reopen" % nth)
                for refused in (lambda: s.get(key(0)), s.transaction, lambda: s.put(b"x", b"y"),
                                lambda: s.snapshot_to(os.path.join(folder, "copy-%d" % nth)),
                                lambda: s.compact_copy_to(os.path.join(folder, "copy-%d" % nth))):
                    try:
                        refused()
                        problems.append("%d: a store to reopen took a call" % nth)
                    except _native.OrvaneStoreError as e:
                        if str(e) != MUST_REOPEN:
                            problems.append("%d: refused with %s" % (nth, e))
                if os.path.exists(os.path.join(folder, "copy-%d" % nth)):
                    problems.append("%d: a copy was made of a store to reopen" % nth)
                s.close()
                with _native.Store.open(path) as again:
                    if shape(again) != golden:
                        problems.append("%d: reopening did not give the whole call" % nth)
                continue
            outcomes["unchanged"] += 1
            if now != before:
                problems.append("%d: MemoryError with the store changed" % nth)
            s.put(b"after", b"1")
        s.close()
    print(json.dumps({"problems": problems[:5], "outcomes": outcomes}))
''')


@pytest.mark.skipif(not (FAULTS_BUILD / "orvane_store").is_dir(),
                    reason="the fault build of the module is made with -DORVANE_FAULT_TESTS=ON")
@pytest.mark.parametrize("sticky", ["once", "sticky"])
@pytest.mark.parametrize("case", ["put", "delete", "commit", "push_queue", "submit_job", "tick_schedules"])
def test_every_failed_allocation_of_a_write_raises_memory_error_with_all_or_nothing_done(case, sticky, tmp_path):
    """Each allocation of the call fails in turn (once, or from there on): the call raises exactly MemoryError
    with nothing changed, or goes through whole; when memory stays short past the commit record, the store
    refuses every call, reads and copies included, until it is reopened with the whole call in it."""
    done = run_child(SWEEP, tmp_path, case, sticky, build=FAULTS_BUILD, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["problems"] == []
    assert report["outcomes"]["unchanged"] > 0
    if sticky == "sticky" and case in ("put", "commit"):
        assert report["outcomes"]["must_reopen"] > 0


LOAD_SWEEP = textwrap.dedent(r'''
    import ctypes, json, os, sys

    library, sticky = sys.argv[1], sys.argv[2] == "sticky"
    outcomes, problems = {}, []
    for nth in range(1, 100_000):
        child = os.fork()
        if child == 0:
            # The module is loaded here for the first time: its static objects and its exec run now.
            os.environ["ORVANE_ALLOC_FAIL_AT_LOAD"] = str(nth)
            if sticky:
                os.environ["ORVANE_ALLOC_FAIL_STICKY"] = "1"
            try:
                import orvane_store
                raised = 0
            except MemoryError:
                raised = 1
            except BaseException:
                raised = 2
            seam = ctypes.CDLL(library)
            seam.orvane_alloc_failed.argtypes = (ctypes.c_uint64,)
            os._exit(raised + (4 if seam.orvane_alloc_failed(nth) else 0))
        _, status = os.waitpid(child, 0)
        if not os.WIFEXITED(status):
            problems.append("%d: the process ended with signal %d" % (nth, os.WTERMSIG(status)))
            if len(problems) == 5:
                break
            continue
        code = os.WEXITSTATUS(status)
        raised = ("imported", "MemoryError", "another exception")[code & 3]
        if code & 4 == 0:
            if raised != "imported":
                problems.append("%d: no allocation failed, yet the import raised %s" % (nth, raised))
            break
        if raised == "another exception":
            problems.append("%d: raised another exception than MemoryError" % nth)
        outcomes[raised] = outcomes.get(raised, 0) + 1
    print(json.dumps({"problems": problems[:5], "outcomes": outcomes}))
''')


@pytest.mark.skipif(not (FAULTS_BUILD / "orvane_store").is_dir(),
                    reason="the fault build of the module is made with -DORVANE_FAULT_TESTS=ON")
@pytest.mark.parametrize("sticky", ["once", "sticky"])
def test_loading_and_importing_the_module_short_of_memory_raises_memory_error(sticky, tmp_path):
    """Each allocation of loading the module (its method registrations) and of its import (its classes) fails
    in turn, once or from there on: the import raises exactly MemoryError, never ending the process."""
    library = FAULTS_BUILD / "orvane_store" / "_native.abi3.so"
    done = run_child(LOAD_SWEEP, library, sticky, build=FAULTS_BUILD, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["problems"] == []
    assert report["outcomes"]["MemoryError"] > 0
