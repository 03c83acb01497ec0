"""The workloads by name, as bench/worker.py runs them: name -> fn(store, directory, size), which gives the
result printed as JSON."""

import functools

from .drain import w_drain
from .first_claim import w_first_claim
from .jobs import job_phases, w_cron_next_run, w_job_enqueue_keyed, w_schedule_tick
from .kv import w_autocommit, w_bulk, w_durable, w_reads, w_scans
from .queues import w_queue_claim_ack, w_queue_deep, w_queue_push
from .recovery import w_memory, w_recovery
from .streams import w_group_claim, w_stream_append, w_stream_read
from .workflows import w_workflow_children, w_workflow_resume, w_workflow_transitions

WORKLOADS = {
    "autocommit": w_autocommit,
    "durable": w_durable,
    "bulk": w_bulk,
    "reads": w_reads,
    "scans": w_scans,
    "recovery": w_recovery,
    "memory": w_memory,
    # The same workloads over keys of the shared-prefix layout.
    **{
        name + "-shared": functools.partial(fn, layout="shared")
        for name, fn in (("autocommit", w_autocommit), ("bulk", w_bulk), ("reads", w_reads),
                         ("recovery", w_recovery), ("memory", w_memory))
    },
    "queue-push": w_queue_push,
    "queue-claim-ack": w_queue_claim_ack,
    "queue-deep": w_queue_deep,
    "stream-append": w_stream_append,
    "stream-read": w_stream_read,
    "group-claim": w_group_claim,
    "job-submit": lambda store, directory, size: job_phases(store, directory, size, "submit"),
    "job-claim": lambda store, directory, size: job_phases(store, directory, size, "claim"),
    "job-complete": lambda store, directory, size: job_phases(store, directory, size, "complete"),
    "first-claim": w_first_claim,
    "cron-next-run": w_cron_next_run,
    "schedule-tick": w_schedule_tick,
    "wf-create": lambda store, directory, size: w_workflow_transitions(store, directory, size, "create"),
    "wf-step": lambda store, directory, size: w_workflow_transitions(store, directory, size, "step"),
    "wf-signal": lambda store, directory, size: w_workflow_transitions(store, directory, size, "signal"),
    "wf-resume": w_workflow_resume,
    "wf-children": w_workflow_children,
    "job-enqueue-keyed": w_job_enqueue_keyed,
    "schedule-drain": lambda store, directory, size: w_drain("schedules", store, directory, size),
    "wf-drain": lambda store, directory, size: w_drain("workflows", store, directory, size),
}
