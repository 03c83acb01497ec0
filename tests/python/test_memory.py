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
