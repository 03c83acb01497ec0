"""Where the benchmark's parts are: the bench folder, the repository, the worker script that runs one
measurement, and the interpreter that runs it."""

import os
import sys


HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO = os.path.dirname(HERE)
WORKER = os.path.join(HERE, "worker.py")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
