"""The workloads of the suite in report order: their names, titles, units and variants, and the sizes each runs
at. bench/run.py runs them and the report lays them out."""


# Workloads in report order. "variants" are worker store names; the ones that
# start with "orvane" are ours, the others are the peers they are compared with.
# A title starts with the workload's number, which --only accepts for its name;
# "1b" and the like are the workload of that number over shared-prefix keys.
SHARED = ", shared-prefix keys"
WORKLOADS = [
    {
        "name": "autocommit",
        "title": "1. Auto-commit puts, one transaction per put (no sync)",
        "unit": "puts/s",
        "variants": ["orvane-relaxed", "sqlite3-off", "sqlite3-normal", "lmdb-nosync", "leveldb-nosync", "dict"],
    },
    {
        "name": "autocommit-shared",
        "title": "1b. Auto-commit puts, one transaction per put (no sync)" + SHARED,
        "unit": "puts/s",
        "variants": ["orvane-relaxed", "sqlite3-off", "sqlite3-normal", "lmdb-nosync", "leveldb-nosync", "dict"],
    },
    {
        "name": "durable",
        "title": "2. Durable commits, one put each (synced)",
        "unit": "commits/s",
        "variants": [
            "orvane-data",
            "orvane-strict",
            "sqlite3-full",
            "lmdb-sync",
            "leveldb-sync",
            "raw-fdatasync",
            "raw-fsync",
        ],
    },
    {
        "name": "bulk",
        "title": "3. Bulk load in one transaction or batch",
        "unit": "puts/s",
        "variants": ["orvane-data", "sqlite3-full", "lmdb-sync", "leveldb-sync", "dict"],
    },
    {
        "name": "bulk-shared",
        "title": "3b. Bulk load in one transaction or batch" + SHARED,
        "unit": "puts/s",
        "variants": ["orvane-data", "sqlite3-full", "lmdb-sync", "leveldb-sync", "dict"],
    },
    {
        "name": "reads",
        "title": "4. Random point reads, half present, half absent",
        "unit": "gets/s",
        "variants": ["orvane-data", "sqlite3-full", "lmdb-sync", "leveldb-sync", "dict"],
    },
    {
        "name": "reads-shared",
        "title": "4b. Random point reads, half present, half absent" + SHARED,
        "unit": "gets/s",
        "variants": ["orvane-data", "sqlite3-full", "lmdb-sync", "leveldb-sync", "dict"],
    },
    {
        "name": "scans",
        "title": "5. Prefix scans returning 100 pairs",
        "unit": "scans/s",
        "variants": ["orvane-data", "sqlite3-full", "lmdb-sync", "leveldb-sync", "dict"],
    },
    {
        "name": "recovery",
        "title": "6. Opening a store (recovery)",
        "unit": "records/s",
        "variants": ["orvane-open", "orvane-open-torn", "raw-read-crc", "raw-crc-records", "raw-crc-file"],
        "prepare": True,
    },
    {
        "name": "recovery-shared",
        "title": "6b. Opening a store (recovery)" + SHARED,
        "unit": "records/s",
        "variants": ["orvane-open", "raw-read-crc", "raw-crc-records", "raw-crc-file"],
        "prepare": True,
    },
    {
        "name": "memory",
        "title": "7. Memory: peak resident bytes per key",
        "unit": "bytes/key",
        "variants": ["orvane-data", "orvane-reopen", "sqlite3-full", "lmdb-sync", "leveldb-sync", "dict"],
        "prepare": True,
    },
    {
        "name": "memory-shared",
        "title": "7b. Memory: peak resident bytes per key" + SHARED,
        "unit": "bytes/key",
        "variants": ["orvane-data", "orvane-reopen", "sqlite3-full", "lmdb-sync", "leveldb-sync", "dict"],
        "prepare": True,
    },
    {
        "name": "queue-push",
        "title": "8. Queue pushes, one commit each",
        "unit": "pushes/s",
        "variants": ["orvane-relaxed", "sqlite3-off", "orvane-data", "sqlite3-full"],
    },
    {
        "name": "queue-claim-ack",
        "title": "9. Queue claim and ack of every message",
        "unit": "messages/s",
        "variants": ["orvane-relaxed", "sqlite3-off", "orvane-data", "sqlite3-full"],
    },
    {
        "name": "queue-deep",
        "title": "10. Queue claims on a deep queue",
        "unit": "claims/s",
        "variants": ["orvane-relaxed", "orvane-short-queue", "sqlite3-off", "orvane-data", "sqlite3-full"],
    },
]

# The engine workloads above, through memory, run at every size of --sizes (the row sets); the
# others run once, at --size.
ROW_SET = ("autocommit", "autocommit-shared", "durable", "bulk", "bulk-shared", "reads", "reads-shared", "scans",
           "recovery", "recovery-shared", "memory", "memory-shared")


# Streams and consumer groups, against a sqlite3 table of one row per entry.
WORKLOADS += [
    {
        "name": "stream-append",
        "title": "11. Stream appends, one commit each",
        "unit": "appends/s",
        "variants": ["orvane-relaxed", "sqlite3-off", "orvane-data", "sqlite3-full"],
    },
    {
        "name": "stream-read",
        "title": "12. Paged stream reads deep in a stream (100 entries a page)",
        "unit": "pages/s",
        "variants": ["orvane-deep", "orvane-shallow", "sqlite3-full"],
    },
    {
        "name": "group-claim",
        "title": "13. Consumer group claim + acknowledge cycles",
        "unit": "cycles/s",
        "variants": ["orvane-relaxed", "sqlite3-off", "orvane-data", "sqlite3-full"],
    },
]

# Job queues: each workload runs its variants through submit, claim and
# complete of the same jobs and times one phase. The number of jobs is the size,
# capped; the synced variants run a tenth of that.
JOB_OPS_MAX = 10000
JOB_VARIANTS = ["orvane-relaxed", "sqlite3-off", "orvane-relaxed-finished", "sqlite3-off-finished", "orvane-data",
                "sqlite3-full"]
WORKLOADS += [
    {
        "name": "job-" + phase,
        "title": f"{number}. Jobs: {what}, one transaction each",
        "unit": unit,
        "variants": JOB_VARIANTS,
        "size": lambda size: min(size, JOB_OPS_MAX),
        "describe": lambda n: f"{n:,} jobs per run without syncs, {max(20, n // 10):,} with them: submitted, "
        "claimed and completed, one transaction each, one phase timed. sqlite3: a row per job, indexed on "
        "(handler, state, priority DESC, available_at), the order of its claim, which is one UPDATE ... "
        "RETURNING.",
    }
    for number, phase, what, unit in (
        (14, "submit", "submit", "submits/s"),
        (15, "claim", "claim the best ready job (all priority 0, all available)", "claims/s"),
        (16, "complete", "complete a leased job", "completes/s"),
    )
]

# Schedules: cron next-run searches (dense to never-matching expressions) and
# ticks that fire one due schedule among many idle ones.
WORKLOADS += [
    {
        "name": "cron-next-run",
        "title": "17. Cron next runs: create_cron_schedule from a random time (one commit each, no sync)",
        "unit": "next runs/s",
        "variants": ["orvane-dense", "orvane-weekday", "orvane-sparse", "orvane-never"],
        "size": lambda size: min(size, 20000),
        "describe": lambda n: f"{n:,} schedules created from random times between 1970 and 2100; each parses the "
        "expression, searches the next matching minute and commits the record without a sync, except the "
        "never-matching expression, whose search covers the whole horizon and is refused without a write.",
    },
    {
        "name": "schedule-tick",
        "title": "18. Schedule ticks, each firing the one due schedule among many idle ones",
        "unit": "ticks/s",
        "variants": ["orvane-cron-deep", "orvane-cron-shallow", "orvane-interval-deep", "orvane-interval-shallow",
                     "sqlite3-off"],
        "describe": lambda n: f"{max(10, min(n // 10, 10000)):,} ticks (limit 1) over {min(n, 100000):,} idle "
        f"schedules (shallow: {min(n, 100000) // 100:,}) and one due schedule; a cron tick submits the job and "
        "updates the schedule in two commits, an interval tick writes both in one. No syncs. One tick of limit 0 "
        "first, untimed, reads the schedules into their index.",
    },
]


# Workflows: transitions one commit each, against sqlite3 tables of instances and
# history rows with timer and parent indexes; resume sweeps and child listings
# on a store of many instances and on one twenty times smaller.
WF_VARIANTS = ["orvane-relaxed", "sqlite3-off", "orvane-data", "sqlite3-full", "raw-fdatasync"]
WF_SIZED = ["orvane-relaxed-large", "orvane-relaxed-small", "sqlite3-off-large", "sqlite3-off-small"]
WORKLOADS += [
    {"name": "wf-create", "title": "19. Workflows: create, one transaction each", "unit": "creates/s",
     "variants": WF_VARIANTS},
    {"name": "wf-step", "title": "20. Workflows: step transitions, one transaction each", "unit": "transitions/s",
     "variants": WF_VARIANTS},
    {"name": "wf-signal", "title": "21. Workflows: signals delivered, one transaction each", "unit": "signals/s",
     "variants": WF_VARIANTS},
    {"name": "wf-resume", "title": "22. Workflows: resume sweeps of limit 100", "unit": "sweeps/s",
     "variants": WF_SIZED},
    {"name": "wf-children", "title": "23. Workflows: child listings", "unit": "listings/s", "variants": WF_SIZED},
]


# Draining a backlog of due items in calls of a fixed limit: the calls that take
# the first tenth of the items are timed against those that take the last tenth.
DRAIN_LIMITS = (1, 100)
DRAIN_MAX = 100000  # items due when a drain begins (the size, between 1,000 and this)
DRAIN_ITEMS = {"schedule-drain": "interval schedules (every day) ticked", "wf-drain": "waiting workflow timers resumed"}
WORKLOADS += [
    {"name": "schedule-drain", "title": "24. Schedule ticks draining a backlog of due schedules", "unit": "calls/s",
     "variants": [f"orvane-limit{k}-{w}" for k in DRAIN_LIMITS for w in ("start", "end")],
     "size": lambda size: max(1000, min(size, DRAIN_MAX))},
    {"name": "wf-drain", "title": "25. Workflows: resume sweeps draining a backlog of due timers", "unit": "calls/s",
     "variants": [f"orvane-limit{k}-{w}" for k in DRAIN_LIMITS for w in ("start", "end")],
     "size": lambda size: max(1000, min(size, DRAIN_MAX))},
]


# Jobs enqueued in one transaction, each with an idempotency key no job holds
# yet, against the same enqueues without keys.
WORKLOADS += [
    {
        "name": "job-enqueue-keyed",
        "title": "26. Jobs: enqueues in one transaction, with and without idempotency keys",
        "unit": "enqueues/s",
        "variants": ["orvane-keyed", "orvane-unkeyed", "orvane-unkeyed-indexed"],
        "size": lambda size: min(size, JOB_OPS_MAX),
        "describe": lambda n: f"{n:,} enqueue_job calls in one transaction of an empty store, then its commit (no "
        "sync), timed together: each with a distinct idempotency key, or without one. The keyed run's lookups keep "
        "the in-memory job index, so its commit updates that index too; orvane-unkeyed-indexed reads the job "
        "statistics first (untimed), so that its commit does the same.",
    },
]


# The first claim after opening a store that holds N queue messages or N ready
# jobs (a hundredth, a tenth and all of the size), each store opened by a fresh
# process; that claim reads the items into their in-memory index.
FIRST_CLAIM_TIERS = (("small", 100), ("medium", 10), ("large", 1))  # tier, divisor of the size
FIRST_CLAIM_KINDS = (("queue", "queue messages"), ("jobs", "ready jobs"))
WORKLOADS += [
    {
        "name": "first-claim",
        "title": "27. First claim after opening a store of queue messages or ready jobs",
        "unit": "claims/s",
        "variants": [f"orvane-{kind}-{tier}" for kind, _ in FIRST_CLAIM_KINDS for tier, _ in FIRST_CLAIM_TIERS],
    },
]


ALIASES = {w["title"].split(".")[0]: w["name"] for w in WORKLOADS}
ALIASES.update({"w" + k: v for k, v in ALIASES.items()})


def workload_sizes(args, workload):
    """The sizes a workload runs at: every row-set size for the engine workloads, else the one size."""
    return args.sizes if workload["name"] in ROW_SET else [args.size]


def worker_size(args, workload, size):
    if "size" in workload:
        return workload["size"](size)
    if workload["name"] in ("bulk", "bulk-shared") and len(args.sizes) == 1:
        return args.bulk_size
    return size
