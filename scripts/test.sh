#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh            normal build (build/test)
#   scripts/test.sh --sanitize address and undefined-behaviour sanitizers (build/asan)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

dir="$root/build/test"
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_UNITY=ON)
if [[ "${1:-}" == "--sanitize" ]]; then
  dir="$root/build/asan"
  flags=(-DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=ON -DKELVANE_BENCH=OFF -DKELVANE_UNITY=ON)
fi
jobs=$(nproc)
cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
