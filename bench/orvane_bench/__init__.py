"""The benchmark suite's parts: the workloads that bench/worker.py runs, the stores they run on, the keys and
values they use, the crafted log records, and the report that bench/run.py writes."""
