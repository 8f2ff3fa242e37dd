#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh            normal build (build/test)
#   scripts/test.sh --sanitize address and undefined-behaviour sanitizers (build/asan)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

# Both builds merge sources (KELVANE_UNITY), keep line tables only (-g1:
# enough for backtraces and sanitizer reports) and link with gold: together
# they make a full run about a third of its former cost.
common=(-DKELVANE_UNITY=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold)
dir="$root/build/test"
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
if [[ "${1:-}" == "--sanitize" ]]; then
  dir="$root/build/asan"
  flags=(-DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=ON -DKELVANE_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG=-g1)
fi
jobs=$(nproc)
cmake -S "$root" -B "$dir" -G Ninja "${common[@]}" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
