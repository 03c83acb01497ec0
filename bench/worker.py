#!/usr/bin/env python3
"""One benchmark measurement, run in a fresh process by bench/run.py.

Usage: worker.py WORKLOAD STORE DIR SIZE [--prepare]

Prints one JSON object on its last line of output: {"ops": ..., "seconds": ...}
for the throughput workloads, {"bytes_per_key": ..., ...} for the memory one.
Every store gets the same keys and the same 100-byte random values, made from a
fixed seed before the clock starts. Keys come in two layouts: 16 random bytes,
or (the "-shared" workloads, and the prefix scans) an 8-byte prefix shared by
100 keys and 8 random bytes, inserted in shuffled order.
"""

import json
import sys

from orvane_bench.workloads import WORKLOADS
from orvane_bench.workloads.recovery import prepare_store_file, prepare_torn_file


def main(argv):
    if len(argv) not in (5, 6) or (len(argv) == 6 and argv[5] != "--prepare"):
        raise SystemExit(__doc__)
    workload, store, directory, size = argv[1], argv[2], argv[3], int(argv[4])
    if len(argv) == 6:
        prepare_store_file(directory, size, "shared" if workload.endswith("-shared") else "random")
        if workload == "recovery":
            prepare_torn_file(directory, size)
        result = {"prepared": True}
    else:
        result = WORKLOADS[workload](store, directory, size)
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv)
