#!/usr/bin/env bash
# Installs the system packages the build, the tests and the benchmarks need.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config zlib1g-dev libssl-dev libgtest-dev
  python3 python3-dev python3-venv python3-pip python3-setuptools python3-wheel
  python3-pytest python3-hypothesis python3-croniter
  clang libclang-rt-14-dev
  python3-lmdb python3-plyvel
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
