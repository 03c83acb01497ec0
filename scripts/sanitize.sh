#!/usr/bin/env bash
# Builds the C++ tests (the fault-injection tests included) with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ and runs them; any report fails the run.
#   ORVANE_ASAN_BUILD_DIR build directory (default build-asan)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${ORVANE_ASAN_BUILD_DIR:-build-asan}
SAN="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_PYTHON=OFF -DORVANE_FAULT_TESTS=ON \
  -DCMAKE_C_FLAGS="$SAN -O1" -DCMAKE_CXX_FLAGS="$SAN -O1" -DCMAKE_EXE_LINKER_FLAGS="$SAN" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
