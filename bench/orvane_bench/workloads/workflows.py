"""The workflow workloads: create, step and signal transitions, one commit each, on instances made untimed;
resume sweeps and child listings in stores of many instances and of twenty times fewer."""

import os
import random

from ..keys import SEED
from ..peers.workflows import WF_SWEEP, open_workflows
from .common import durable_ops, raw_sync_loop, timed


WF_SYNCED = {"orvane-data", "sqlite3-full", "raw-fdatasync"}
WF_CHILDREN = 9  # children per parent in the stored families


def wf_ops(store, size):
    """Timed transitions: `size` without syncs, the durable count with them."""
    return durable_ops(size) if store in WF_SYNCED else size


def w_workflow_transitions(store, directory, size, kind):
    """`kind` is "create", "step" or "signal": one commit per operation on instances made untimed."""
    ops = wf_ops(store, size)
    if store == "raw-fdatasync":
        return {"ops": ops, "seconds": raw_sync_loop(directory, ops, os.fdatasync)}
    s = open_workflows(store, directory)
    ids = []
    if kind != "create":
        ids = s.create_many([(None, 0)] * ops)
        if kind == "signal":
            s.arm_many(ids, None)
        s.close()
        s = open_workflows(store, directory)
    fn = {"create": s.create_fn, "step": s.step_fn, "signal": s.signal_fn}[kind]()
    answers = []

    def loop():
        if kind == "create":
            for now in range(ops):
                answers.append(fn(now))
        else:
            for now, workflow_id in enumerate(ids):
                answers.append(fn(workflow_id, now))

    seconds = timed(loop)
    s.close()
    if kind == "signal" and not all(answers):
        raise RuntimeError(f"{store}: a signal found no waiting instance")
    return {"ops": ops, "seconds": seconds}


def wf_store_size(store, size):
    """Instances stored for the resume and children workloads: 200,000 (-large) and 10,000 (-small) at the
    default size, scaled down with it."""
    large = min(200000, 2 * size)
    return large if store.endswith("-large") else max(WF_CHILDREN + 1, large // 20)


def wf_sweeps(size):
    """Timed resume calls, each waking WF_SWEEP instances."""
    return max(1, min(50, wf_store_size("x-small", size) // (2 * WF_SWEEP)))


def prepared_workflows(store, directory, size):
    """The store of variant `store` holding its families (one parent, WF_CHILDREN children created at random
    times), the children of the first families waiting on timers due at 0, 1, 2, ...; made once per variant
    next to the run directories and copied. Gives the store, the parents and the number of timers."""
    import shutil

    total = wf_store_size(store, size)
    families = total // (WF_CHILDREN + 1)
    timers = wf_sweeps(size) * WF_SWEEP
    cached = os.path.join(os.path.dirname(os.path.abspath(directory)), f"families-{store}-{total}")
    if not os.path.exists(cached):
        os.makedirs(cached + ".tmp", exist_ok=True)
        made = open_workflows(store, cached + ".tmp")
        rng = random.Random(SEED + 10)
        parents = made.create_many([(None, 0)] * families)
        children = made.create_many([(p, rng.randrange(1000)) for p in parents for _ in range(WF_CHILDREN)])
        armed = children[:timers]
        order = list(range(timers))
        rng.shuffle(order)
        made.arm_many(armed, lambda j: order[j])
        made.close()
        with open(os.path.join(cached + ".tmp", "parents"), "wb") as f:
            f.write(b"".join(parents))
        os.rename(cached + ".tmp", cached)
    for name in os.listdir(cached):
        shutil.copyfile(os.path.join(cached, name), os.path.join(directory, name))
    with open(os.path.join(directory, "parents"), "rb") as f:
        blob = f.read()
    parents = [blob[i : i + 16] for i in range(0, len(blob), 16)]
    return open_workflows(store, directory), parents, timers


def w_workflow_resume(store, directory, size):
    """Resume sweeps of limit WF_SWEEP, each finding exactly WF_SWEEP due timers, after one sweep that finds
    none (orvane_store builds its timer index there)."""
    s, _, timers = prepared_workflows(store, directory, size)
    resume = s.resume_fn()
    resume(-1)
    sweeps = timers // WF_SWEEP
    woken = 0

    def loop():
        nonlocal woken
        for r in range(sweeps):
            woken += resume((r + 1) * WF_SWEEP - 1)

    seconds = timed(loop)
    s.close()
    if woken != timers:
        raise RuntimeError(f"{store}: {sweeps} sweeps woke {woken} instances, expected {timers}")
    return {"ops": sweeps, "seconds": seconds, "instances": wf_store_size(store, size)}


def w_workflow_children(store, directory, size):
    """Child listings of random parents, after one listing (orvane_store builds its parent index there)."""
    s, parents, _ = prepared_workflows(store, directory, size)
    children = s.children_fn()
    rng = random.Random(SEED + 11)
    picks = [parents[rng.randrange(len(parents))] for _ in range(max(10, min(20000, size // 10)))]
    children(picks[0])
    listed = 0

    def loop():
        nonlocal listed
        for p in picks:
            listed += children(p)

    seconds = timed(loop)
    s.close()
    if listed != len(picks) * WF_CHILDREN:
        raise RuntimeError(f"{store}: listings gave {listed} children, expected {len(picks) * WF_CHILDREN}")
    return {"ops": len(picks), "seconds": seconds, "instances": wf_store_size(store, size)}
