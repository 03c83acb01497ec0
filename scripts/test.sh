#!/usr/bin/env bash
# Builds everything and runs every test suite; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
BUILD_DIR=${ORVANE_BUILD_DIR:-build}
echo "== C++ tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
echo "== Python tests"
ORVANE_BUILD_DIR="$PWD/$BUILD_DIR" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
scripts/bench.sh --smoke
echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/sanitize.sh
echo "== Fuzzing"
scripts/fuzz.sh
