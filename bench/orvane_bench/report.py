"""The Markdown report of a benchmark run: the machine, the goals, the synced domain rows and a table per
workload and size, from the medians that bench/run.py measured."""

import datetime
import os
import platform
import subprocess

from .places import PYTHON, REPO
from .suite import (DRAIN_ITEMS, DRAIN_LIMITS, FIRST_CLAIM_KINDS, FIRST_CLAIM_TIERS, ROW_SET, WORKLOADS,
                    worker_size, workload_sizes)


def fmt(x):
    if x != x:  # NaN
        return "n/a"
    ax = abs(x)
    if ax >= 1e6:
        return f"{x / 1e6:.2f} M"
    if ax >= 1e4:
        return f"{x / 1e3:.1f} k"
    if ax >= 100:
        return f"{x:.0f}"
    return f"{x:.1f}"


def ratio(a, b):
    return a / b if b else float("inf")


def size_label(n):
    """100000 -> 100k, 1000000 -> 1M, 2500 -> 2.5k."""
    for div, suffix in ((1_000_000, "M"), (1_000, "k")):
        if n >= div:
            return f"{n / div:.3g}{suffix}"
    return str(n)


# The notes column of the workload tables, by variant.
NOTES = {
    "sqlite3-off": "WAL, synchronous=OFF",
    "sqlite3-normal": "WAL, synchronous=NORMAL",
    "sqlite3-full": "WAL, synchronous=FULL",
    "lmdb-nosync": "sync=False, metasync=False",
    "lmdb-sync": "sync=True",
    "leveldb-nosync": "plyvel, sync=False",
    "leveldb-sync": "plyvel, sync=True",
    "dict": "in-memory limit",
    "raw-fdatasync": "append 178 bytes + fdatasync",
    "raw-fsync": "append 178 bytes + fsync",
    "raw-read-crc": "read() into a reused buffer, one zlib.crc32",
    "raw-crc-records": "read file, zlib.crc32 per record",
    "raw-crc-file": "read file, one zlib.crc32",
    "orvane-open": "Store.open, log records/s",
    "orvane-open-torn": "Store.open, records in the torn tail/s",
    "orvane-reopen": "peak while opening the loaded store",
    "orvane-deep": "the stream of the given size",
    "orvane-shallow": "a stream of a hundredth of that",
    "orvane-short-queue": "a queue just deep enough for the claims (a tenth), no syncs",
    "orvane-relaxed-finished": "after 10 completed jobs per measured job",
    "sqlite3-off-finished": "WAL, synchronous=OFF; after 10 completed jobs per measured job",
    "orvane-dense": "*/5 * * * *",
    "orvane-weekday": "30 9 13 * 5: Fridays and the 13th",
    "orvane-sparse": "0 0 29 2 *: leap days, up to 8 years ahead",
    "orvane-never": "0 0 30 2 *: the whole 2,928-day horizon, refused",
    "orvane-cron-deep": "cron, idle schedules as many as the size",
    "orvane-cron-shallow": "cron, a hundredth of those",
    "orvane-interval-deep": "interval, idle schedules as many as the size",
    "orvane-interval-shallow": "interval, a hundredth of those",
    "orvane-relaxed-large": "200,000 instances (at the default size), no syncs",
    "orvane-relaxed-small": "10,000 instances (at the default size), no syncs",
    "sqlite3-off-large": "WAL, synchronous=OFF; 200,000 instances",
    "sqlite3-off-small": "WAL, synchronous=OFF; 10,000 instances",
    "orvane-keyed": "a new idempotency key per job",
    "orvane-unkeyed": "no idempotency key",
    "orvane-unkeyed-indexed": "no idempotency key; job index in memory",
}


def drain_table(name, rows, due):
    """What a drain of `due` items measured, and per limit the time per call at the start and the end."""
    lines = [f"{due:,} {DRAIN_ITEMS[name]} in calls of limit 1 and of limit 100, the clock 1 ms later each call, "
             "each item taken in its own transaction. Timed: the calls that take the first tenth of the items, "
             "after one untimed call of limit 1 (which reads them into the index and finds the due ones), and the calls "
             "that take the last tenth. A cost per call that grows with the due items makes the start slower.",
             "",
             "| limit | calls timed | µs per call at the start | µs per call at the end | start ÷ end | spread "
             "(start, end) |",
             "|---:|---:|---:|---:|---:|---|"]
    for k in DRAIN_LIMITS:
        start, end = rows[f"orvane-limit{k}-start"], rows[f"orvane-limit{k}-end"]
        calls = int(start["ops"])
        lines.append(f"| {k} | {calls:,} | {1e6 / start['median']:.1f} ({due - 1:,} due) | "
                     f"{1e6 / end['median']:.1f} ({calls * k:,} due) | {ratio(end['median'], start['median']):.2f}x | "
                     f"{start['spread']:.0f}%, {end['spread']:.0f}% |")
    return lines + [""]


def drain_goals(summary):
    """The drain goals whose workloads ran: (goal, measured text, met)."""
    out = []
    for name in DRAIN_ITEMS:
        if name in summary:
            rows = summary[name]
            for k in DRAIN_LIMITS:
                x = ratio(rows[f"orvane-limit{k}-start"]["median"], rows[f"orvane-limit{k}-end"]["median"])
                out.append((f"{name} limit {k} flat in due items (start of the drain >= 0.5x the calls/s of its end)",
                            f"{x:.2f}x", x >= 0.5))
    return out


def first_claim_table(rows, n):
    """The time of the first claim per store size, for queues and jobs, and the ratio of the two largest."""
    sizes = [max(1, n // d) for _, d in FIRST_CLAIM_TIERS]
    lines = [f"A store holding {', '.join(f'{k:,}' for k in sizes)} queue messages (priorities 0 to 3, 100-byte "
             "payloads) or ready jobs, written without syncs and synced once per store size, copied for each run "
             "and opened by a fresh process; timed: the first claim after that open (one commit, no sync), which "
             "reads the items into their in-memory index. Median time of the runs.",
             "",
             "| store | " + " | ".join(f"ms at {k:,}" for k in sizes) + f" | {size_label(sizes[2])} ÷ "
             f"{size_label(sizes[1])} | spread ({', '.join(size_label(k) for k in sizes)}) |",
             "|---|" + "---:|" * (len(sizes) + 1) + "---|"]
    for kind, what in FIRST_CLAIM_KINDS:
        cells = [rows[f"orvane-{kind}-{tier}"] for tier, _ in FIRST_CLAIM_TIERS]
        lines.append(f"| {what} | " + " | ".join(f"{r['seconds'] * 1e3:.2f}" for r in cells) +
                     f" | {ratio(cells[2]['seconds'], cells[1]['seconds']):.2f}x | " +
                     ", ".join(f"{r['spread']:.0f}%" for r in cells) + " |")
    return lines + [""]


def first_claim_goals(summary, size):
    """The first-claim goals, if that workload ran: (goal, measured text, met)."""
    if "first-claim" not in summary:
        return []
    rows = summary["first-claim"]
    large, medium = size_label(size), size_label(max(1, size // 10))
    out = []
    for kind, what in FIRST_CLAIM_KINDS:
        big, mid = rows[f"orvane-{kind}-large"], rows[f"orvane-{kind}-medium"]
        x = ratio(big["seconds"], mid["seconds"])
        out.append((f"first claim after open, {what}: at {large} <= 12x the time at {medium}",
                    f"{x:.2f}x [{big['spread']:.0f}%, {mid['spread']:.0f}%]", x <= 12))
    return out


def workflow_description(name, n):
    """The lines that say what a workflow workload measured."""
    if name in ("wf-resume", "wf-children"):
        large = min(200000, 2 * n)
        small = max(10, large // 20)
        what = ("sweeps of resume_due_workflows(now, 100), each finding exactly 100 due timers (woken one "
                "transaction each)" if name == "wf-resume" else "listings of the 9 children of a random parent")
        peer = ("a partial index on the due time of waiting timers; a transaction per wake" if name == "wf-resume"
                else "an index on (parent, created, id)")
        return [f"Stores of {large:,} (-large) and {small:,} (-small) instances in families of one parent and 9 "
                f"children; {what}, after one untimed call. sqlite3: a row per instance with {peer}.", ""]
    return [f"{n:,} operations without syncs, {max(20, n // 100):,} with them, each one transaction: the instance "
            "and a history entry (100-byte state). sqlite3: a row per instance and one per history entry, "
            "timer and parent indexes; raw-fdatasync appends 178 bytes and syncs.", ""]


def workflow_goals(summary):
    """The workflow goals whose workloads ran: (goal, measured text, met)."""
    out = []
    for name in ("wf-create", "wf-step", "wf-signal"):
        if name in summary:
            rows = summary[name]
            x = ratio(rows["orvane-relaxed"]["median"], rows["sqlite3-off"]["median"])
            out.append((f"{name} relaxed >= 2x sqlite3 (synchronous OFF)", f"{x:.2f}x", x >= 2.0))
            x = ratio(rows["orvane-data"]["median"], rows["raw-fdatasync"]["median"])
            out.append((f"{name} data >= 0.9x raw-fdatasync", f"{x:.2f}x", x >= 0.9))
    for name in ("wf-resume", "wf-children"):
        if name in summary:
            rows = summary[name]
            x = ratio(rows["orvane-relaxed-large"]["median"], rows["orvane-relaxed-small"]["median"])
            out.append((f"{name} flat in store size (20x the instances: >= 0.5x the rate)", f"{x:.2f}x", x >= 0.5))
    return out


def workload_table(workload, rows, n, heading):
    """The Markdown of one workload at one size: `heading`, what ran, and the table."""
    ours = [v for v in workload["variants"] if v.startswith("orvane")]
    lines = [heading, ""]
    name = workload["name"].removesuffix("-shared")
    keys = ("keys of 16 bytes, an 8-byte prefix shared by 100 keys and 8 random bytes, in shuffled order"
            if workload["name"].endswith("-shared") else "keys of 16 random bytes")
    if name == "first-claim":
        return lines + first_claim_table(rows, n)
    if name == "memory":
        lines += [
            f"{n:,} {keys}, with 100-byte values, loaded in transactions of 1,000 puts; "
            "peak resident set (VmHWM) of a fresh process minus its resident set before the load.",
            "",
            "| store | resident bytes/key | beyond key + value | notes |",
            "|---|---:|---:|---|",
        ]
        for v in workload["variants"]:
            r = rows[v]
            lines.append(f"| {v} | {r['resident'] / n:.1f} | {r['median']:.1f} | {NOTES.get(v, '')} |")
        return lines + [""]
    if name == "recovery":
        lines += [f"A store of {n:,} {keys}, written in transactions of 1,000 puts, opened by a fresh process."]
        if "orvane-open-torn" in rows:
            lines[-1] += (f" orvane-open-torn opens a store of 1,000 keys whose last put, cut short, holds "
                          f"{rows['orvane-open-torn']['ops']:,.0f} log records (a store file kept as a value; 32 for "
                          "every 100 keys of the row set, at least 1,000), and counts those records.")
        if "raw-read-crc" in rows:
            opened, read = rows["orvane-open"], rows["raw-read-crc"]
            lines[-1] += (f" Median time of the open: {opened['seconds'] * 1e3:.1f} ms ({opened['spread']:.0f}% "
                          f"spread); of reading the same file into a reused buffer and one zlib.crc32 over it: "
                          f"{read['seconds'] * 1e3:.1f} ms ({read['spread']:.0f}%); read + crc32 ÷ open: "
                          f"{ratio(read['seconds'], opened['seconds']):.2f}x.")
        lines.append("")
    elif workload["name"] == "durable":
        ops = max(r["ops"] for r in rows.values())
        lines += [f"{ops:,.0f} commits per run (a hundredth of the keys, at most 5,000: every run starts from an "
                  "empty store, so the row set changes only their count).", ""]
    elif workload["name"] in ("stream-append", "group-claim"):
        lines += [
            f"{n:,} {'appends' if workload['name'] == 'stream-append' else 'cycles over a loaded stream'} per run "
            f"without syncs, {max(20, n // 100):,} with them; 100-byte payloads. sqlite3: one row per entry keyed "
            "by (stream, offset), one row per group; every append, claim and acknowledgement is one transaction.",
            "",
        ]
    elif workload["name"] == "stream-read":
        lines += [
            f"{max(10, min(20000, n // 10)):,} reads of 100 entries at random offsets in the last tenth of a "
            f"{n:,}-entry stream (orvane-shallow: {max(1000, n // 100):,} entries), after one warm-up read.",
            "",
        ]
    elif workload["name"] in DRAIN_ITEMS:
        return lines + drain_table(workload["name"], rows, n)
    elif workload["name"].startswith("wf-"):
        lines += workflow_description(workload["name"], n)
    elif workload["name"] == "scans":
        lines += [f"{n:,}-key store, {max(10, min(20000, n // 10)):,} scans per run; keys of 16 bytes, an 8-byte "
                  "prefix shared by 100 keys and 8 random bytes, in shuffled order.", ""]
    elif workload["name"].startswith("queue-"):
        synced = max(20, n // 100)
        lines += [
            {
                "queue-push": f"{n:,} pushes to one queue without syncs, {synced:,} with syncs.",
                "queue-claim-ack": f"A queue of {n:,} messages (without syncs) or {synced:,} (with syncs), each "
                "claimed and acknowledged: two commits per message.",
                "queue-deep": f"A queue {n:,} messages deep; {max(10, n // 10):,} claims without syncs, "
                f"{synced:,} with syncs, each leasing the best ready message, after one claim that reads the "
                "queue into memory.",
            }[workload["name"]]
            + " 100-byte payloads, priorities 0 to 3. The sqlite3 queue keeps one row per message with an "
            "index on (queue, state, priority desc, id); a claim is a select and an update in one "
            "transaction, an ack a delete.",
            "",
        ]
    elif "describe" in workload:
        lines += [workload["describe"](n), ""]
    elif name in ("autocommit", "bulk", "reads"):
        lines += [f"{n:,} operations{' on a ' + format(n, ',') + '-key store' if name == 'reads' else ''}; {keys}.",
                  ""]
    else:
        lines += [f"{n:,} operations.", ""]
    head = "| store | " + workload["unit"] + " | spread | " + " | ".join(f"{o} ÷ this" for o in ours) + " | notes |"
    lines += [head, "|---|---:|---:|" + "---:|" * len(ours) + "---|"]
    for v in workload["variants"]:
        r = rows[v]
        cells = " | ".join(f"{ratio(rows[o]['median'], r['median']):.2f}x" for o in ours)
        lines.append(f"| {v} | {fmt(r['median'])} | {r['spread']:.0f}% | {cells} | {NOTES.get(v, '')} |")
    return lines + [""]


# Today's ratios (bench/results.md before this round, at 100k and 1M keys) that
# reads, scans and durable commits must keep: workload -> (ours, peer, {size: ratio}).
TODAY = {
    "reads": ("orvane-data", "lmdb-sync", {100_000: 2.19, 1_000_000: 3.34}),
    "scans": ("orvane-data", "lmdb-sync", {100_000: 1.98, 1_000_000: 1.87}),
    "durable-data": ("orvane-data", "raw-fdatasync", {100_000: 1.08, 1_000_000: 0.93}),
    "durable-strict": ("orvane-strict", "raw-fsync", {100_000: 0.93, 1_000_000: 0.97}),
}


def goals(summary, args):
    """The goals whose workloads ran, as two lists: those of the row-set workloads,
    (goal, {size: (measured text, met)}, [sizes it is judged at], status note), and
    those of the others, measured at --size, (goal, measured text, met). A goal at
    1M is judged at the largest size run when no size reaches 1M, and says so."""
    large = [n for n in args.sizes if n >= 1_000_000] or [max(args.sizes)]
    engine = []

    def add(goal, workload, measured, judged=None):
        """`measured(rows, size)` gives (text, met) at one size; `judged` lists the sizes the goal names."""
        cells = {n: measured(rows, n) for n, rows in summary.get(workload, {}).items()}
        if cells:
            note = f" (at {size_label(large[-1])}; 1M did not run)" if judged is large and large[-1] < 1_000_000 else ""
            engine.append((goal, cells, [n for n in (args.sizes if judged is None else judged) if n in cells], note))

    def times(rows, mine, peer):
        return ratio(rows[mine]["median"], rows[peer]["median"])

    def spreads(rows, *variants):
        return "[" + ", ".join(f"{rows[v]['spread']:.0f}%" for v in variants) + "]"

    def at_least(want, mine, peer):
        """`want` is a ratio, or a function of the size giving it."""
        def measured(rows, n):
            x, w = times(rows, mine, peer), want(n) if callable(want) else want
            return f"{x:.2f}x {spreads(rows, mine, peer)}", x >= w

        return measured

    add("relaxed auto-commit puts >= 1.0x leveldb, shared-prefix keys (no sync)", "autocommit-shared",
        at_least(1.0, "orvane-relaxed", "leveldb-nosync"))
    add("relaxed auto-commit puts >= 1.2x leveldb, random keys (no sync)", "autocommit",
        at_least(1.2, "orvane-relaxed", "leveldb-nosync"))
    add("bulk load >= 1.0x lmdb at 100k, >= 1.5x at 1M, shared-prefix keys", "bulk-shared",
        at_least(lambda n: 1.5 if n >= 1_000_000 else 1.0, "orvane-data", "lmdb-sync"))

    def read_crc_over_open(rows, n):
        x = ratio(rows["raw-read-crc"]["seconds"], rows["orvane-open"]["seconds"])
        return f"{x:.2f}x {spreads(rows, 'raw-read-crc', 'orvane-open')}", x >= 0.5

    for workload, keys in (("recovery", "random keys"), ("recovery-shared", "shared-prefix keys")):
        add(f"open at 1M, {keys}: read + crc32 of the file takes >= 0.5x the open's time", workload,
            read_crc_over_open, large)
    for workload, keys in (("memory", "random keys"), ("memory-shared", "shared-prefix keys")):
        add(f"memory beyond key and value at 1M <= 120 bytes/key, {keys} (after loading)", workload,
            lambda rows, n: (f"{rows['orvane-data']['median']:.1f} bytes {spreads(rows, 'orvane-data')}",
                             rows["orvane-data"]["median"] <= 120),
            large)
    for name, what in (("reads", "random point reads"), ("scans", "100-pair scans"),
                       ("durable-data", "durable commits (data)"), ("durable-strict", "durable commits (strict)")):
        mine, peer, today = TODAY[name]
        reference = ", ".join(f"{x:.2f}x at {size_label(n)}" for n, x in today.items())
        add(f"{what} no worse than today: {mine} ÷ {peer} >= today's ({reference})", name.split("-")[0],
            at_least(lambda n, today=today: today.get(n, 0.0), mine, peer), [n for n in args.sizes if n in today])

    single = {name: by_size[args.size] for name, by_size in summary.items() if name not in ROW_SET}
    other = []
    for name, mine, base, goal in (
        ("stream-read", "orvane-deep", "orvane-shallow",
         "paged stream reads flat in stream size (100x deeper: >= 0.5x the pages/s)"),
        ("queue-deep", "orvane-relaxed", "orvane-short-queue",
         "queue claims flat in queue depth (10x deeper: >= 0.5x the claims/s)"),
        ("job-enqueue-keyed", "orvane-keyed", "orvane-unkeyed",
         "keyed enqueues in one transaction within 2x of unkeyed ones (>= 0.5x the enqueues/s)"),
    ):
        if name in single:
            x = ratio(single[name][mine]["median"], single[name][base]["median"])
            other.append((goal, f"{x:.2f}x", x >= 0.5))
    return engine, other + first_claim_goals(single, args.size) + workflow_goals(single) + drain_goals(single)


# Workloads whose synced rows compare the store's "data" mode with sqlite3 at synchronous=FULL.
SYNCED_ROWS = ("queue-claim-ack", "job-claim", "job-complete", "wf-step")


def synced_table(args, summary):
    """The synced rows of the domain workloads that ran, side by side: orvane-data against sqlite3-full."""
    ran = [name for name in SYNCED_ROWS if name in summary]
    if not ran:
        return []
    lines = ["## Synced domain rows", "",
             "orvane-data (a sync per commit) against sqlite3 in WAL mode with synchronous=FULL; medians, the "
             "spreads in brackets. Each workload's own table below has the counts. Both are bound by the disk. "
             "Where sqlite3 leads, it syncs writes over WAL space already written, which runs about 1.45x the "
             "rate of synced appends (the file's size need not be journalled); the store's file format appends "
             "records and writes nothing past the last one, so the store does not pre-write a tail and each of "
             "its synced commits is a synced append.", "",
             "| workload | unit | orvane-data | sqlite3-full | orvane-data ÷ sqlite3-full |",
             "|---|---|---:|---:|---:|"]
    for name in ran:
        w = next(w for w in WORKLOADS if w["name"] == name)
        rows = summary[name][args.size]
        mine, peer = rows["orvane-data"], rows["sqlite3-full"]
        lines.append(f"| {w['title'].split('.')[0]}. {name} | {w['unit']} | {fmt(mine['median'])} "
                     f"[{mine['spread']:.0f}%] | {fmt(peer['median'])} [{peer['spread']:.0f}%] | "
                     f"{ratio(mine['median'], peer['median']):.2f}x |")
    return lines + [""]


def goals_tables(args, summary):
    """The Markdown of the goals: the row-set goals with a column per size, then the others."""
    engine, other = goals(summary, args)
    lines = []
    if engine:
        lines += [
            "## Goals",
            "",
            "Each goal is judged at the size it names, else at every size it ran at; a value in parentheses "
            "is shown for reference only. Values are of medians; in brackets the spreads of those medians "
            "(ours first), (max - min) / median of the runs.",
            "",
            "| goal | " + " | ".join(size_label(n) for n in args.sizes) + " | status |",
            "|---|" + "---:|" * len(args.sizes) + "---|",
        ]
        for goal, cells, judged, note in engine:
            row = []
            for n in args.sizes:
                text = cells[n][0] if n in cells else "–"
                row.append(text if n in judged or n not in cells else f"({text})")
            if not judged:
                status = "not judged: no figure of today at these sizes"
            else:
                status = ("met" if all(cells[n][1] for n in judged) else "NOT MET") + note
            lines.append(f"| {goal} | " + " | ".join(row) + f" | {status} |")
        lines.append("")
    if other:
        lines += [
            "## Goals of the other workloads" if engine else "## Goals",
            "",
            f"| goal | measured at {size_label(args.size)} | status |",
            "|---|---:|---|",
        ]
        lines += [f"| {name} | {val} | {'met' if ok else 'NOT MET'} |" for name, val, ok in other]
        lines.append("")
    return lines


def first_line(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=10).stdout.strip().splitlines()[0]
    except (OSError, IndexError, subprocess.SubprocessError):
        return "unknown"


def machine(args):
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((ln.split(":", 1)[1].strip() for ln in f if ln.startswith("model name")), cpu)
    except OSError:
        pass
    mem = "unknown"
    try:
        with open("/proc/meminfo") as f:
            kib = int(next(ln for ln in f if ln.startswith("MemTotal")).split()[1])
        mem = f"{kib / 1024 / 1024:.1f} GiB"
    except (OSError, StopIteration):
        pass
    fs = first_line(["findmnt", "-n", "-o", "FSTYPE", "-T", args.tmp])
    dev = first_line(["findmnt", "-n", "-o", "SOURCE", "-T", args.tmp])
    tmp = os.path.relpath(args.tmp, REPO)
    tmp = args.tmp if tmp.startswith("..") else tmp
    versions = subprocess.run(
        [PYTHON, "-c", "import sqlite3, lmdb, plyvel; print(sqlite3.sqlite_version, lmdb.__version__, plyvel.__leveldb_version__)"],
        capture_output=True,
        text=True,
    ).stdout.split()
    peers = dict(zip(("sqlite", "py-lmdb", "leveldb"), versions))
    return [
        f"- CPU: {cpu}, {os.cpu_count()} cores",
        f"- Memory: {mem}",
        f"- File system of the stores: {fs} on {dev} ({tmp})",
        f"- Kernel: {platform.system()} {platform.release()}; Python {platform.python_version()} ({PYTHON})",
        "- Peers: " + ", ".join(f"{k} {v}" for k, v in peers.items()),
        f"- Commit: {first_line(['git', '-C', REPO, 'rev-parse', '--short', 'HEAD'])}, "
        f"{datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}",
    ]


def report(args, summary, elapsed, took):
    sized = [w for w in args.workloads if w["name"] in ROW_SET]
    single = [w for w in args.workloads if w["name"] not in ROW_SET]
    ran = []
    if sized:
        nums = [w["title"].split(".")[0] for w in sized]
        which = f"workload {nums[0]}" if len(nums) == 1 else "workloads " + ", ".join(nums)
        ran.append(f"{which} at {' and '.join(f'{n:,}' for n in args.sizes)} keys")
        bulk = any(w["name"] in ("bulk", "bulk-shared") for w in sized)
        if len(args.sizes) == 1 and bulk and args.bulk_size != args.sizes[0]:
            ran[-1] += f" (the bulk load {args.bulk_size:,} puts)"
    if single:
        ran.append(f"the others at {args.size:,} keys")
    lines = [
        "# Benchmark results",
        "",
        f"`scripts/bench.sh {' '.join(args.argv)}`: {', '.join(ran)}; median of {args.repeat} run(s) per store, "
        f"each in a fresh process, stores taking turns; {elapsed:.0f} s in all "
        f"({', '.join(f'{k}: {v:.0f} s' for k, v in took.items())}). Keys are 16 bytes: random, or in the "
        "shared-prefix workloads (those marked so, and the prefix scans) an 8-byte prefix shared by 100 keys and 8 "
        "random bytes, inserted in shuffled order; every store gets the same keys. Values are 100 random "
        "bytes. Ratios are what count: the machine is shared and noisy, and the spread column shows "
        "(max - min) / median of the runs.",
        "",
        "## Machine",
        "",
        *machine(args),
        "",
    ]
    lines += goals_tables(args, summary)
    lines += synced_table(args, summary)
    lines += ["## Workloads", ""]
    for w in args.workloads:
        sizes = workload_sizes(args, w)
        if len(sizes) == 1:
            n = sizes[0]
            lines += workload_table(w, summary[w["name"]][n], worker_size(args, w, n), f"### {w['title']}")
            continue
        lines += [f"### {w['title']}", ""]
        for n in sizes:
            lines += workload_table(w, summary[w["name"]][n], worker_size(args, w, n), f"#### {n:,} keys")
    return "\n".join(lines)
