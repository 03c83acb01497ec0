#!/usr/bin/env python3
"""Runs the benchmark suite: the same workloads, in one run, on orvane_store and
on the stores a Python developer would pick instead, each measurement in a fresh
process, the stores taking turns; writes the median throughputs, the ratios to
each peer and the goals table as Markdown.

Usually started through scripts/bench.sh; see --help.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from orvane_bench.places import HERE, PYTHON, REPO, WORKER
from orvane_bench.report import first_line, fmt, report, size_label
from orvane_bench.suite import ALIASES, ROW_SET, WORKLOADS, worker_size, workload_sizes


# Variants that read the store file made once by the workload's --prepare step.
READS_PREPARED = {"orvane-open", "orvane-open-torn", "orvane-reopen", "raw-read-crc", "raw-crc-records",
                  "raw-crc-file"}


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--smoke", action="store_true", help="tiny sizes, one repeat, table under build/")
    p.add_argument("--size", type=int, help="keys in the stores read, scanned, opened and measured (default 100000)")
    p.add_argument("--sizes", help="comma-separated sizes at which workloads " + ",".join(ROW_SET) + " run, each "
                   "its own row set, e.g. 100000,1000000 (default: the size; --smoke: the size and twice it)")
    p.add_argument("--bulk-size", type=int, help="puts in the bulk load of a single-size run (default: the size)")
    p.add_argument("--repeat", type=int, help="measurements per store; the median is reported (default 3)")
    p.add_argument("--only", help="comma-separated workloads: " + ",".join(w["name"] for w in WORKLOADS) + " or their numbers")
    p.add_argument("--out", help="Markdown output (default bench/results.md; --smoke: build/bench-smoke/results.md)")
    p.add_argument("--tmp", help="scratch directory for the stores (default bench/tmp, on the repository's file system)")
    a = p.parse_args(argv)
    build = os.environ.get("ORVANE_BUILD_DIR", "build")
    build = build if os.path.isabs(build) else os.path.join(REPO, build)
    if a.smoke:
        a.size = a.size or 2000
        a.repeat = a.repeat or 1
        a.out = a.out or os.path.join(build, "bench-smoke", "results.md")
        a.tmp = a.tmp or os.path.join(build, "bench-smoke", "tmp")
    a.size = a.size or 100000
    try:
        a.sizes = sorted({int(x) for x in a.sizes.split(",") if x.strip()}) if a.sizes else []
    except ValueError:
        p.error(f"--sizes takes comma-separated key counts, not {a.sizes!r}")
    a.sizes = a.sizes or ([a.size, 2 * a.size] if a.smoke else [a.size])
    if a.bulk_size and len(a.sizes) > 1:
        p.error("--bulk-size applies to a single size; with several --sizes the bulk load runs at each")
    a.bulk_size = a.bulk_size or a.sizes[0]
    a.repeat = a.repeat or 3
    a.out = a.out or os.path.join(HERE, "results.md")
    a.tmp = a.tmp or os.path.join(HERE, "tmp")
    a.build = build
    if min(a.sizes + [a.size]) < 100 or a.bulk_size < 1 or a.repeat < 1:
        p.error("--size and --sizes must be at least 100, --bulk-size and --repeat at least 1")
    names = [w["name"] for w in WORKLOADS]
    if a.only:
        chosen = {ALIASES.get(x.strip(), x.strip()) for x in a.only.split(",") if x.strip()}
        unknown = chosen - set(names)
        if unknown:
            p.error("unknown workload(s): " + ", ".join(sorted(unknown)))
        a.workloads = [w for w in WORKLOADS if w["name"] in chosen]
    else:
        a.workloads = list(WORKLOADS)
    return a


def run_worker(args, workload, size, store, directory, prepare=False):
    cmd = [PYTHON, WORKER, workload["name"], store, directory, str(worker_size(args, workload, size))]
    if prepare:
        cmd.append("--prepare")
    env = dict(os.environ, ORVANE_BUILD_DIR=args.build, PYTHONDONTWRITEBYTECODE="1")
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=3600)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd[1:])} failed ({proc.returncode}):\n{proc.stdout}{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def value_of(workload, result):
    if workload["name"] in ("memory", "memory-shared"):
        return result["bytes_per_key"]
    return result["ops"] / result["seconds"] if result["seconds"] > 0 else float("inf")


def measure(args, workload, size, log):
    """Runs every variant `repeat` times at `size`, rotating the order each round
    so no store always runs first or last. Gives {variant: [results]}."""
    results = {v: [] for v in workload["variants"]}
    base = tempfile.mkdtemp(prefix=workload["name"] + "-", dir=args.tmp)
    try:
        if workload.get("prepare"):
            run_worker(args, workload, size, "orvane-data", base, prepare=True)
        variants = workload["variants"]
        for r in range(args.repeat):
            order = variants[r % len(variants) :] + variants[: r % len(variants)]
            for v in order:
                d = tempfile.mkdtemp(prefix=v + "-", dir=base)
                try:
                    res = run_worker(args, workload, size, v, base if v in READS_PREPARED else d)
                finally:
                    shutil.rmtree(d, ignore_errors=True)
                results[v].append(res)
                log(f"  {workload['name']:<10} {size_label(size):>5} {v:<16} run {r + 1}: "
                    f"{fmt(value_of(workload, res))} {workload['unit']}")
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return results


def summarize(workload, runs):
    """Median, spread and extras per variant."""
    rows = {}
    for v, rs in runs.items():
        vals = [value_of(workload, r) for r in rs]
        med = statistics.median(vals)
        row = {"median": med, "runs": len(vals), "spread": (max(vals) - min(vals)) / med * 100 if med else 0.0,
               "ops": statistics.median(r.get("ops", 0) for r in rs),
               "seconds": statistics.median(r.get("seconds", 0.0) for r in rs)}
        if workload["name"] in ("memory", "memory-shared"):
            row["resident"] = statistics.median((r["peak_kib"] - r["base_kib"]) * 1024 for r in rs)
        rows[v] = row
    return rows


def main(argv):
    args = parse_args(argv)
    args.argv = argv
    os.makedirs(args.tmp, exist_ok=True)
    if first_line(["findmnt", "-n", "-o", "FSTYPE", "-T", args.tmp]) == "tmpfs":
        print(f"warning: {args.tmp} is on tmpfs: the durable workloads will not reach a disk", file=sys.stderr)
    probe = subprocess.run(
        [PYTHON, "-c", "import sys; sys.path.insert(0, sys.argv[1]); from orvane_store import _native", args.build],
        capture_output=True,
        text=True,
    )
    if probe.returncode != 0:
        sys.exit(f"orvane_store._native does not import from {args.build}:\n{probe.stderr}")
    # The smoke run (part of the test script) stays quiet unless it fails.
    log = (lambda s: None) if args.smoke else (lambda s: print(s, flush=True))
    t0 = time.perf_counter()
    summary = {}
    took = {}  # seconds per row-set size, and for the other workloads
    for w in args.workloads:
        for n in workload_sizes(args, w):
            log(f"== {w['title']} ({n:,} keys)")
            t = time.perf_counter()
            summary.setdefault(w["name"], {})[n] = summarize(w, measure(args, w, n, log))
            key = size_label(n) if w["name"] in ROW_SET else "others"
            took[key] = took.get(key, 0.0) + time.perf_counter() - t
    elapsed = time.perf_counter() - t0
    text = report(args, summary, elapsed, took)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(text + "\n")
    if not args.smoke:
        print()
        print(text)
    print(f"benchmark table ({len(args.workloads)} workloads, {elapsed:.1f} s) written to {args.out}")


if __name__ == "__main__":
    main(sys.argv[1:])
