"""Workflow methods of Store and Transaction: result shapes, argument conversion and the order of checks
against the slot states, the False and None answers, parent ids of every kind (hostile ones included),
engine refusals, and workflow staging inside a Python transaction."""

import pytest

from orvane_store import _native

from helpers import raises_exactly, write_store_file

Store = _native.Store
Transaction = _native.Transaction
OrvaneStoreError = _native.OrvaneStoreError
INSTANCE_PREFIX = b"\xffmlx:wf:instance:"
ID_TEXT = "workflow id must be exactly 16 bytes"
MISSING = b"\x07" * 16
INSTANCE_KEYS = ["id", "workflow_type", "status", "current_step", "state", "parent_id", "wait", "created_at_ms",
                 "updated_at_ms"]
CREATE = "($self, workflow_type, initial_step, initial_state, now_ms, parent_id=None)"


def created(store, **kwargs):
    """A running workflow of type b"t" at step b"s", created at 1."""
    return store.create_workflow(b"t", b"s", b"", 1, **kwargs)


def history(store, workflow_id):
    return [(h["sequence"], h["at_ms"], h["kind"], h["detail"]) for h in store.workflow_history(workflow_id)]


# ---- signatures and shapes ---------------------------------------------------------------------


@pytest.mark.parametrize("owner, name, signature", [
    (Store, "create_workflow", CREATE),
    (Store, "get_workflow", "($self, id)"),
    (Store, "set_workflow_step", "($self, id, step, state, now_ms)"),
    (Store, "wait_for_signal", "($self, id, signal, now_ms)"),
    (Store, "signal_workflow", "($self, id, signal, payload, now_ms)"),
    (Store, "wait_until", "($self, id, resume_at_ms, now_ms)"),
    (Store, "resume_due_workflows", "($self, now_ms, limit=100)"),
    (Store, "complete_workflow", "($self, id, final_state, now_ms)"),
    (Store, "fail_workflow", "($self, id, error, now_ms)"),
    (Store, "cancel_workflow", "($self, id, reason, now_ms)"),
    (Store, "workflow_history", "($self, id)"),
    (Store, "workflow_children", "($self, parent_id)"),
    (Transaction, "create_workflow", CREATE),
    (Transaction, "set_workflow_step", "($self, id, step, state, now_ms)"),
    (Transaction, "wait_for_signal", "($self, id, signal, now_ms)"),
    (Transaction, "signal_workflow", "($self, id, signal, payload, now_ms)"),
    (Transaction, "wait_until", "($self, id, resume_at_ms, now_ms)"),
    (Transaction, "complete_workflow", "($self, id, final_state, now_ms)"),
    (Transaction, "fail_workflow", "($self, id, error, now_ms)"),
    (Transaction, "cancel_workflow", "($self, id, reason, now_ms)"),
])
def test_text_signatures(owner, name, signature):
    method = getattr(owner, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ is None


def test_instance_history_and_resume_shapes(store):
    workflow_id = store.create_workflow(b"type", b"step", b"", 1000)
    assert type(workflow_id) is bytes and len(workflow_id) == 16
    instance = store.get_workflow(workflow_id)
    assert list(instance) == INSTANCE_KEYS
    assert instance == {"id": workflow_id, "workflow_type": b"type", "status": "running", "current_step": b"step",
                        "state": b"", "parent_id": None, "wait": None, "created_at_ms": 1000, "updated_at_ms": 1000}

    store.wait_until(workflow_id, 5000, 1000)
    wait = store.get_workflow(workflow_id)["wait"]
    assert list(wait.items()) == [("kind", "timer"), ("resume_at_ms", 5000)]
    assert store.get_workflow(workflow_id)["status"] == "waiting"
    resumed = store.resume_due_workflows(4999)
    assert list(resumed.items()) == [("scanned", 1), ("resumed", 0)]
    assert store.resume_due_workflows(5000) == {"scanned": 1, "resumed": 1}
    entries = store.workflow_history(workflow_id)
    assert [list(e) for e in entries] == [["sequence", "at_ms", "kind", "detail"]] * 3
    assert history(store, workflow_id) == [(0, 1000, "created", b""),
                                           (1, 1000, "waiting_timer", bytes.fromhex("8813000000000000")),
                                           (2, 5000, "timer_fired", b"")]

    store.wait_for_signal(workflow_id, b"go", 6000)
    assert list(store.get_workflow(workflow_id)["wait"].items()) == [("kind", "signal"), ("name", b"go")]


def test_a_lifecycle_through_every_method(store):
    parent = created(store)
    child = store.create_workflow(b"t", b"first", b"s0", 2, parent_id=parent)
    assert store.get_workflow(child)["parent_id"] == parent
    assert store.set_workflow_step(child, b"second", b"s1", 3) is None
    assert store.wait_for_signal(child, b"a", 4) is None
    assert store.signal_workflow(child, b"b", b"lost", 5) is False
    assert store.signal_workflow(child, b"a", b"payload", 6) is True
    assert store.get_workflow(child)["state"] == b"payload"
    assert store.wait_until(child, -10, 7) is None  # a past time waits for the next sweep
    assert store.get_workflow(child)["status"] == "waiting"
    assert store.resume_due_workflows(-10, limit=0) == {"scanned": 2, "resumed": 0}
    assert store.resume_due_workflows(-10) == {"scanned": 2, "resumed": 1}
    assert store.complete_workflow(child, b"done", 8) is None
    assert store.get_workflow(child)["state"] == b"done"
    raises_exactly(OrvaneStoreError, "workflow is already terminal", store.complete_workflow, child, b"x", 9)
    raises_exactly(OrvaneStoreError, "workflow is already terminal", store.fail_workflow, child, b"x", 9)
    assert store.cancel_workflow(child, b"late", 9) is False
    assert store.fail_workflow(parent, b"boom", 10) is None
    assert store.get_workflow(parent)["status"] == "failed" and store.get_workflow(parent)["state"] == b"boom"
    assert history(store, child) == [
        (0, 2, "created", b""), (1, 3, "step_changed", b"second"), (2, 4, "waiting_signal", b"a"),
        (3, 6, "signal_received", b"a"), (4, 7, "waiting_timer", (-10).to_bytes(8, "little", signed=True)),
        (5, -10, "timer_fired", b""), (6, 8, "completed", b"done")]
    assert [w["id"] for w in store.workflow_children(parent)] == [child]
    other = created(store)
    assert store.cancel_workflow(other, b"why", 11) is True
    assert store.get_workflow(other)["status"] == "cancelled" and store.get_workflow(other)["state"] == b""
    assert history(store, other)[-1] == (1, 11, "cancelled", b"why")


def test_resume_wakes_at_most_the_limit_with_the_smallest_ids(store):
    ids = sorted(created(store) for _ in range(103))
    for workflow_id in ids:
        store.wait_until(workflow_id, 50, 2)
    assert store.resume_due_workflows(50) == {"scanned": 103, "resumed": 100}
    assert [store.get_workflow(i)["status"] for i in ids[-3:]] == ["waiting"] * 3
    assert store.resume_due_workflows(50, 2) == {"scanned": 103, "resumed": 2}
    assert store.get_workflow(ids[-1])["status"] == "waiting"


def test_children_in_creation_order_with_ties_by_id(store):
    parent = created(store)
    late = store.create_workflow(b"t", b"s", b"", 9, parent_id=parent)
    tied = sorted(store.create_workflow(b"t", b"s", b"", 5, parent_id=parent) for _ in range(6))
    store.create_workflow(b"t", b"s", b"", 1, parent_id=late)  # a grandchild
    assert [w["id"] for w in store.workflow_children(parent)] == tied + [late]
    assert [list(w) for w in store.workflow_children(parent)] == [INSTANCE_KEYS] * 7


# ---- False, None and empty answers, and errors ---------------------------------------------------


@pytest.mark.parametrize("name, args, answer", [
    ("get_workflow", (MISSING,), None),
    ("cancel_workflow", (MISSING, b"r", 0), False),
    ("workflow_history", (MISSING,), []),
    ("workflow_children", (MISSING,), []),
    ("resume_due_workflows", (0,), {"scanned": 0, "resumed": 0}),
])
def test_answers_for_missing_workflows(store, name, args, answer):
    assert getattr(store, name)(*args) == answer


@pytest.mark.parametrize("name, args, text", [
    ("create_workflow", (b"", b"", b"", 0), "workflow type cannot be empty"),
    ("create_workflow", (b"t", b"", b"", 0), "workflow step cannot be empty"),
    ("set_workflow_step", (MISSING, b"", b"", 0), "workflow step cannot be empty"),
    ("wait_for_signal", (MISSING, b"", 0), "signal name cannot be empty"),
    ("set_workflow_step", (MISSING, b"s", b"", 0), "workflow was not found"),
    ("wait_for_signal", (MISSING, b"a", 0), "workflow was not found"),
    ("signal_workflow", (MISSING, b"a", b"", 0), "workflow was not found"),
    ("wait_until", (MISSING, 5, 0), "workflow was not found"),
    ("complete_workflow", (MISSING, b"", 0), "workflow was not found"),
    ("fail_workflow", (MISSING, b"", 0), "workflow was not found"),
])
def test_domain_refusals(store, name, args, text):
    raises_exactly(OrvaneStoreError, text, getattr(store, name), *args)
    assert store.scan_prefix(INSTANCE_PREFIX) == []


def test_corrupt_records_reach_python_with_their_text(store_path):
    write_store_file(store_path, [(INSTANCE_PREFIX + MISSING, b"\x01")])
    text = "workflow record is corrupt or unsupported"
    with Store.open(store_path) as store:
        for name, args in [("get_workflow", (MISSING,)), ("signal_workflow", (MISSING, b"a", b"", 0)),
                           ("cancel_workflow", (MISSING, b"", 0)), ("workflow_children", (MISSING,)),
                           ("resume_due_workflows", (0,))]:
            raises_exactly(OrvaneStoreError, text, getattr(store, name), *args)
        assert store.resume_due_workflows(0, 0) == {"scanned": 1, "resumed": 0}
        assert len(created(store)) == 16


# A refusal met by a workflow write is a workflow error ("store error: ..."), raised as OrvaneStoreError itself;
# the namespace quota is checked by the commit of the whole transaction, which raises the engine's own class.
@pytest.mark.parametrize("options, at_commit", [
    ({"max_bytes": 4096}, OrvaneStoreError),
    ({"namespace_max_bytes": 4096}, _native.NamespaceQuotaError),
])
def test_engine_refusals_are_plain_store_errors(store_path, options, at_commit):
    with Store.open(store_path, **options) as store:
        workflow_id = created(store)
        before = store.scan_prefix(b"\xffmlx:wf:")
        with pytest.raises(OrvaneStoreError) as info:
            store.set_workflow_step(workflow_id, b"s", b"x" * 8192, 2)
        assert type(info.value) is OrvaneStoreError
        assert info.value.args[0].startswith("store error: store ")
        tx = store.transaction()
        tx.complete_workflow(workflow_id, b"x" * 8192, 3)
        with pytest.raises(OrvaneStoreError) as info:
            tx.commit()
        assert type(info.value) is at_commit
        assert info.value.args[0].startswith("store error: store " if at_commit is OrvaneStoreError else "store ")
        assert store.scan_prefix(b"\xffmlx:wf:") == before


# ---- conversions and the order of checks -------------------------------------------------------

# Every Store method with arguments that pass conversion; the id (when there is one) comes first.
CALLS = [
    ("create_workflow", (b"t", b"s", b"", 0)), ("get_workflow", (MISSING,)),
    ("set_workflow_step", (MISSING, b"s", b"", 0)), ("wait_for_signal", (MISSING, b"a", 0)),
    ("signal_workflow", (MISSING, b"a", b"p", 0)), ("wait_until", (MISSING, 5, 0)),
    ("resume_due_workflows", (0,)), ("complete_workflow", (MISSING, b"", 0)), ("fail_workflow", (MISSING, b"", 0)),
    ("cancel_workflow", (MISSING, b"", 0)), ("workflow_history", (MISSING,)), ("workflow_children", (MISSING,)),
]
ID_CALLS = [(name, args) for name, args in CALLS if args[0] == MISSING]
STAGED = [(name, args) for name, args in CALLS if hasattr(Transaction, name)]


@pytest.mark.parametrize("name, args", CALLS)
def test_every_method_refuses_a_busy_or_closed_store(store, name, args):
    tx = store.transaction()
    raises_exactly(_native.StoreBusyError, "store is exclusively borrowed by an active transaction",
                   getattr(store, name), *args)
    tx.rollback()
    store.close()
    raises_exactly(_native.StoreClosedError, "store is closed", getattr(store, name), *args)


@pytest.mark.parametrize("name, args", ID_CALLS)
def test_id_checks_follow_conversion_and_precede_the_slot(store, name, args):
    method = getattr(store, name)
    arg = "parent_id" if name == "workflow_children" else "id"
    raises_exactly(TypeError, f"argument '{arg}': 'bytearray' object is not an instance of 'bytes'",
                   method, bytearray(16), *args[1:])
    raises_exactly(TypeError, f"argument '{arg}': 'str' object is not an instance of 'bytes'", method, "x" * 16,
                   *args[1:])
    if len(args) > 1:  # a later argument that fails conversion wins over the id length
        with pytest.raises(TypeError):
            method(b"short", *args[1:-1], None)
    for bad in (b"", b"\x00" * 15, b"\x00" * 17):
        raises_exactly(OrvaneStoreError, ID_TEXT, method, bad, *args[1:])
    tx = store.transaction()
    raises_exactly(OrvaneStoreError, ID_TEXT, method, b"\x00" * 15, *args[1:])
    tx.rollback()
    store.close()
    raises_exactly(OrvaneStoreError, ID_TEXT, method, b"\x00" * 17, *args[1:])


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"workflow_type": bytearray(b"t")}, TypeError,
     "argument 'workflow_type': 'bytearray' object is not an instance of 'bytes'"),
    ({"initial_state": None}, TypeError, "argument 'initial_state': 'None' is not an instance of 'bytes'"),
    ({"now_ms": None}, TypeError, None),
    ({"now_ms": 1.5}, TypeError, None),
    ({"now_ms": 2**63}, OverflowError, None),
    ({"parent_id": "p" * 16}, TypeError, "argument 'parent_id': Can't extract `str` to `Vec`"),
    ({"parent_id": 5}, TypeError, "argument 'parent_id': 'int' object is not an instance of 'Sequence'"),
    ({"parent_id": [256] * 16}, OverflowError, "out of range integral type conversion attempted"),
    ({"parent_id": [None] * 16}, TypeError, None),
    ({"parent_id": b"\x00" * 8}, OrvaneStoreError, ID_TEXT),
    ({"parent_id": []}, OrvaneStoreError, ID_TEXT),
    # The first failing argument decides, in signature order.
    ({"workflow_type": 1, "parent_id": "p"}, TypeError,
     "argument 'workflow_type': 'int' object is not an instance of 'bytes'"),
    ({"now_ms": 2**63, "parent_id": "p"}, OverflowError, None),
    ({"workflow_type": b"", "parent_id": b"x"}, OrvaneStoreError, ID_TEXT),
])
@pytest.mark.parametrize("owner", ["store", "transaction"])
def test_create_conversions(store, owner, kwargs, exc, text):
    args = {"workflow_type": b"t", "initial_step": b"s", "initial_state": b"", "now_ms": 0, **kwargs}
    tx = store.transaction() if owner == "transaction" else None
    method = (tx or store).create_workflow
    with pytest.raises(exc) as info:
        method(**args)
    assert type(info.value) is exc
    if text is not None:
        assert info.value.args == (text,)
    elif exc is TypeError:
        name = next(iter(kwargs))
        assert info.value.args[0].startswith(f"argument '{name}': ")
    if tx is not None:
        assert tx.commit_with_results() == {}
    assert store.scan_prefix(INSTANCE_PREFIX) == []


class EndlessSequence:
    """A sequence that claims 16 items and never stops giving them."""

    def __len__(self):
        return 16

    def __getitem__(self, index):
        return 1


class LongThenBad:
    """Seventeen good items, then one that no conversion accepts."""

    def __len__(self):
        return 18

    def __getitem__(self, index):
        if index < 17:
            return 1
        if index == 17:
            return "not a byte"
        raise IndexError(index)


@pytest.mark.parametrize("parent", [bytes(range(16)), bytearray(range(16)), list(range(16)), tuple(range(16)),
                                    memoryview(bytes(range(16))), range(16)])
def test_parent_ids_of_every_byte_sequence_kind(store, parent):
    child = created(store, parent_id=parent)
    assert store.get_workflow(child)["parent_id"] == bytes(range(16))
    tx = store.transaction()
    tx.create_workflow(b"t", b"s", b"", 1, parent)
    (result,) = tx.commit_with_results().values()
    assert store.get_workflow(result["id"])["parent_id"] == bytes(range(16))
    assert [w["id"] for w in store.workflow_children(bytes(range(16)))] == sorted([child, result["id"]])
    assert store.get_workflow(created(store, parent_id=None))["parent_id"] is None


@pytest.mark.parametrize("parent", [EndlessSequence(), LongThenBad(), [0] * 17, [0] * 10**6])
@pytest.mark.parametrize("owner", ["store", "transaction"])
def test_hostile_parent_ids_stop_at_seventeen_items(store, owner, parent):
    target = store.transaction() if owner == "transaction" else store
    raises_exactly(OrvaneStoreError, ID_TEXT, target.create_workflow, b"t", b"s", b"", 1, parent_id=parent)


@pytest.mark.parametrize("limit, exc", [(-1, OverflowError), (2**64, OverflowError), (None, TypeError),
                                        (1.0, TypeError)])
def test_resume_limit_conversions(store, limit, exc):
    with pytest.raises(exc):
        store.resume_due_workflows(0, limit)
    assert store.resume_due_workflows(0, 2**64 - 1) == {"scanned": 0, "resumed": 0}
    assert store.resume_due_workflows(now_ms=True, limit=False) == {"scanned": 0, "resumed": 0}


# ---- staging in a Python transaction ---------------------------------------------------------


def test_staging_indexes_and_commit_results(store):
    running = created(store)
    waiting = created(store)
    store.wait_for_signal(waiting, b"go", 2)
    tx = store.transaction()
    assert tx.create_workflow(b"t", b"s", b"", 3) == 0
    assert tx.signal_workflow(running, b"go", b"p", 3) == 1
    assert tx.set_workflow_step(running, b"s2", b"st", 3) == 2
    assert tx.put(b"k", b"v") is None
    assert tx.signal_workflow(waiting, b"go", b"payload", 4) == 4
    assert tx.wait_until(running, 100, 5) == 5
    assert tx.cancel_workflow(running, b"r", 6) == 6
    assert tx.cancel_workflow(running, b"again", 6) == 7
    assert tx.complete_workflow(waiting, b"fin", 7) == 8
    results = tx.commit_with_results()
    assert list(results) == [0, 1, 4, 6, 7]
    assert list(results[0]) == ["kind", "id"] and results[0]["kind"] == "workflow" and len(results[0]["id"]) == 16
    assert results[1] == {"kind": "workflow_signal", "signaled": False}
    assert list(results[4].items()) == [("kind", "workflow_signal"), ("signaled", True)]
    assert list(results[6].items()) == [("kind", "workflow_cancel"), ("cancelled", True)]
    assert results[7] == {"kind": "workflow_cancel", "cancelled": False}
    assert store.get(b"k") == b"v"
    assert store.get_workflow(results[0]["id"])["created_at_ms"] == 3
    assert history(store, running)[1:] == [(1, 3, "step_changed", b"s2"),
                                            (2, 5, "waiting_timer", (100).to_bytes(8, "little")),
                                            (3, 6, "cancelled", b"r")]
    assert history(store, waiting)[2:] == [(2, 4, "signal_received", b"go"), (3, 7, "completed", b"fin")]
    assert store.get_workflow(waiting)["state"] == b"fin"


def test_a_wait_and_its_signal_in_one_transaction(store_path):
    with Store.open(store_path) as store:
        workflow_id = created(store)
        tx = store.transaction()
        tx.wait_for_signal(workflow_id, b"go", 2)
        tx.signal_workflow(workflow_id, b"go", b"payload", 3)
        tx.fail_workflow(workflow_id, b"err", 4)
        assert tx.commit_with_results() == {1: {"kind": "workflow_signal", "signaled": True}}
    with Store.open(store_path) as store:
        assert history(store, workflow_id) == [(0, 1, "created", b""), (1, 2, "waiting_signal", b"go"),
                                               (2, 3, "signal_received", b"go"), (3, 4, "failed", b"err")]
        assert store.get_workflow(workflow_id)["status"] == "failed"


@pytest.mark.parametrize("stage, text", [
    (lambda tx, done: tx.create_workflow(b"", b"s", b"", 0), "workflow type cannot be empty"),
    (lambda tx, done: tx.create_workflow(b"t", b"", b"", 0), "workflow step cannot be empty"),
    (lambda tx, done: tx.wait_for_signal(done, b"", 0), "signal name cannot be empty"),
    (lambda tx, done: tx.cancel_workflow(MISSING, b"", 0), "workflow was not found"),
    (lambda tx, done: tx.signal_workflow(MISSING, b"a", b"", 0), "workflow was not found"),
    (lambda tx, done: tx.complete_workflow(done, b"", 0), "workflow is already terminal"),
    (lambda tx, done: tx.wait_until(done, 1, 0), "workflow is already terminal"),
])
def test_a_failing_staged_operation_abandons_the_whole_commit(store, stage, text):
    done = created(store)
    store.cancel_workflow(done, b"", 1)
    other = created(store)
    before = store.scan_prefix(b"")
    tx = store.transaction()
    tx.put(b"k", b"v")
    tx.set_workflow_step(other, b"s2", b"", 2)
    tx.create_workflow(b"t", b"s", b"", 2)
    stage(tx, done)
    raises_exactly(OrvaneStoreError, text, tx.commit_with_results)
    assert store.scan_prefix(b"") == before
    raises_exactly(_native.TransactionFinishedError, "transaction is finished", tx.set_workflow_step, other, b"s",
                   b"", 3)


@pytest.mark.parametrize("name, args", STAGED)
def test_staging_checks_conversion_then_ids_then_the_finished_transaction(store, name, args):
    tx = store.transaction()
    method = getattr(tx, name)
    assert method(*args) == 0  # nothing is looked at before the commit
    if args[0] == MISSING:
        raises_exactly(TypeError, "argument 'id': 'bytearray' object is not an instance of 'bytes'",
                       method, bytearray(16), *args[1:])
        raises_exactly(OrvaneStoreError, ID_TEXT, method, b"\x00" * 15, *args[1:])
    tx.rollback()
    if args[0] == MISSING:
        raises_exactly(OrvaneStoreError, ID_TEXT, method, b"\x00" * 17, *args[1:])
        with pytest.raises(TypeError):
            method(b"short", *args[1:-1], None)
    else:
        raises_exactly(OrvaneStoreError, ID_TEXT, method, *args, parent_id=b"\x00")
    raises_exactly(_native.TransactionFinishedError, "transaction is finished", method, *args)


def test_cancel_of_a_missing_id_differs_between_store_and_transaction(store):
    assert store.cancel_workflow(MISSING, b"", 0) is False
    tx = store.transaction()
    tx.cancel_workflow(MISSING, b"", 0)
    raises_exactly(OrvaneStoreError, "workflow was not found", tx.commit)


def test_staged_workflows_survive_a_reopen(store_path):
    with Store.open(store_path) as store:
        parent = created(store)
        with store.transaction() as tx:
            tx.create_workflow(b"t", b"s", b"", 5, parent_id=parent)
            tx.wait_until(parent, 10, 6)
    with Store.open(store_path) as store:
        (child,) = store.workflow_children(parent)
        assert child["created_at_ms"] == 5
        assert store.resume_due_workflows(10) == {"scanned": 2, "resumed": 1}
        assert store.get_workflow(parent)["status"] == "running"
