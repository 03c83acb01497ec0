#!/usr/bin/env bash
# Builds the module and runs the benchmark suite against sqlite3, LMDB, LevelDB
# and a dict. Options (see bench/run.py --help):
#   --smoke         tiny sizes, one repeat, table in build/bench-smoke/results.md, stores in build/bench-smoke/tmp
#   --size N        keys per store (default 100000)
#   --sizes N,M     sizes at which workloads 1-7 (and 1b, 3b, 4b, 6b, 7b) run, each its own row set
#                   (default: the size); e.g. --sizes 100000,1000000; the other workloads run once at --size
#   --bulk-size N   puts in the bulk load of a single-size run (default: the size)
#   --repeat R      runs per store, median reported (default 3)
#   --only w1,w2    workloads by name or number (autocommit,autocommit-shared,durable,bulk,bulk-shared,reads,
#                   reads-shared,scans,recovery,recovery-shared,memory,memory-shared,
#                   queue-push,queue-claim-ack,queue-deep,stream-append,stream-read,
#                   group-claim,job-submit,job-claim,job-complete,cron-next-run,schedule-tick,
#                   wf-create,wf-step,wf-signal,wf-resume,wf-children,schedule-drain,wf-drain,job-enqueue-keyed,
#                   first-claim); the "-shared" ones use keys of an 8-byte prefix shared by 100 keys
#   --out FILE      the Markdown table (default bench/results.md)
#   --tmp DIR       scratch directory for the stores (default bench/tmp, on the repository's file system)
# Without --smoke the table goes to bench/results.md. Every workload, the row sets at 100k and 1M
# (what the goals tables and the synced rows need):
#   scripts/bench.sh --sizes 100000,1000000 --out build/bench-final/results.md
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
BUILD_DIR=${ORVANE_BUILD_DIR:-build}
[[ "$BUILD_DIR" = /* ]] || BUILD_DIR="$PWD/$BUILD_DIR"
export ORVANE_BUILD_DIR="$BUILD_DIR"
exec /usr/bin/python3 bench/run.py "$@"
