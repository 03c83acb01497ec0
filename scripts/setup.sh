#!/usr/bin/env bash
# Fresh machine to working install: system packages, build, a virtual environment
# with orvane_store installed into it, and a short example run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
/usr/bin/python3 -m venv --system-site-packages .venv
.venv/bin/python -m pip install --quiet --no-build-isolation --no-index .
.venv/bin/python examples/quickstart.py
