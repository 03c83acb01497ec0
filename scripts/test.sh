#!/usr/bin/env bash
# Builds everything and runs every test suite; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
BUILD_DIR=${ORVANE_BUILD_DIR:-build}
echo "== Release build of everything (the optimizer raises warnings of its own)"
RELEASE_DIR=${ORVANE_RELEASE_BUILD_DIR:-build-release}
cmake -S . -B "$RELEASE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$RELEASE_DIR" -j"$(nproc)"
echo "== C++ tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
echo "== Python tests"
ORVANE_BUILD_DIR="$PWD/$BUILD_DIR" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
echo "== Model test on the fault build, which checks the committed map's structure after every step"
ORVANE_MODEL_EXAMPLES=25 ORVANE_BUILD_DIR="$PWD/$BUILD_DIR/faults" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  tests/python/test_model.py
scripts/bench.sh --smoke
echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/sanitize.sh
echo "== Fuzzing"
scripts/fuzz.sh
