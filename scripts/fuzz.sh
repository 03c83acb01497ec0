#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer into
# build-fuzz/ and runs each one for a bounded time on its committed seed corpus (tests/fuzz/corpus/<name>).
# New inputs the fuzzer finds go to build-fuzz/work/<name>, never into the repository; a crash, leak or
# sanitizer report fails the script and leaves the input in build-fuzz/artifacts/.
#   ORVANE_FUZZ_SECONDS   time per target (default 12)
#   ORVANE_FUZZ_BUILD_DIR build directory (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${ORVANE_FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_PER_TARGET=${ORVANE_FUZZ_SECONDS:-12}
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_FUZZ=ON -DORVANE_TESTS=OFF -DORVANE_PYTHON=OFF \
  -DCMAKE_C_FLAGS="$SAN -fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="$SAN -fsanitize=fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS="$SAN" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$BUILD_DIR/artifacts"
pids=()
names=()
for corpus in tests/fuzz/corpus/*/; do
  name=$(basename "$corpus")
  binary="$BUILD_DIR/tests/fuzz/fuzz_$name"
  [ -x "$binary" ] || { echo "fuzz: no target for corpus $name" >&2; exit 1; }
  mkdir -p "$BUILD_DIR/work/$name"
  "$binary" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$BUILD_DIR/artifacts/$name-" \
    "$BUILD_DIR/work/$name" "$corpus" >"$BUILD_DIR/work/$name.log" 2>&1 &
  pids+=("$!")
  names+=("$name")
done

status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$BUILD_DIR/work/${names[$i]}.log" | grep -o '[0-9]*$' || true)
    echo "fuzz ${names[$i]}: ok (${runs:-?} runs)"
  else
    echo "fuzz ${names[$i]}: FAILED; log follows" >&2
    tail -n 60 "$BUILD_DIR/work/${names[$i]}.log" >&2
    status=1
  fi
done
exit $status
