#!/usr/bin/env bash
# Builds everything and runs every test suite. A failing step does not stop the
# ones after it: the script goes through all of them, then names every step that
# failed and exits non-zero.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${ORVANE_BUILD_DIR:-build}
RELEASE_DIR=${ORVANE_RELEASE_BUILD_DIR:-build-release}

failed=()
step() {
  local name=$1
  shift
  echo "== $name"
  if ! "$@"; then
    echo "== FAILED: $name" >&2
    failed+=("$name")
  fi
}

release_build() {
  cmake -S . -B "$RELEASE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON \
    -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null &&
    cmake --build "$RELEASE_DIR" -j"$(nproc)"
}

step "Build" scripts/build.sh
step "Release build of everything (the optimizer raises warnings of its own)" release_build
step "C++ tests" ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
step "Python tests" env ORVANE_BUILD_DIR="$PWD/$BUILD_DIR" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  tests/python
step "Model test on the fault build, which checks the committed map's structure after every step" \
  env ORVANE_MODEL_EXAMPLES=25 ORVANE_BUILD_DIR="$PWD/$BUILD_DIR/faults" /usr/bin/python3 -m pytest -q \
  -p no:cacheprovider tests/python/test_model.py
step "Benchmark smoke run" scripts/bench.sh --smoke
step "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer" scripts/sanitize.sh
step "Fuzzing" scripts/fuzz.sh

if ((${#failed[@]})); then
  echo "== ${#failed[@]} step(s) failed:" >&2
  printf '   - %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "== All steps passed"
