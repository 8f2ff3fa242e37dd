#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh            normal build (build/test)
#   scripts/test.sh --sanitize address and undefined-behaviour sanitizers (build/asan)
#   scripts/test.sh --fuzz [S] the libFuzzer targets (clang, build/fuzz), each
#                              run for S seconds (default 20) on a copy of its seeds
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
jobs=$(nproc)

if [[ "${1:-}" == "--fuzz" ]]; then
  seconds=${2:-20}
  dir="$root/build/fuzz"
  # Line tables only and -O1: the targets are small, their build is most of the cost.
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKELVANE_FUZZ=ON -DKELVANE_TESTS=OFF \
    -DKELVANE_BENCH=OFF -DKELVANE_UNITY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" >/dev/null
  cmake --build "$dir" --target fuzz -j "$jobs"
  # All targets at once: each runs for the same wall-clock time however
  # many cores share them. A finding is saved in build/fuzz/findings/.
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$dir/findings"
  pids=()
  names=()
  while read -r program seeds; do
    name=$(basename "$program")
    mkdir -p "$work/$name"
    cp "$seeds"/* "$work/$name/"
    "$program" -max_total_time="$seconds" -timeout=10 -artifact_prefix="$dir/findings/$name-" \
      "$work/$name" >"$work/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
  done <"$dir/fuzz-targets.txt"
  status=0
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "${names[$i]}: $(grep -o 'Done [0-9]* runs' "$work/${names[$i]}.log")"
    else
      echo "${names[$i]}: FAILED" >&2
      tail -n 40 "$work/${names[$i]}.log" >&2
      status=1
    fi
  done
  exit $status
fi

# Both builds merge sources (KELVANE_UNITY) and keep line tables only
# (enough for backtraces and sanitizer reports): together they make a full
# run about a third of its former cost. The sanitizer build uses clang, which
# compiles it in about half of g++'s time, and links with lld.
common=(-DKELVANE_UNITY=ON)
dir="$root/build/test"
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold)
if [[ "${1:-}" == "--sanitize" ]]; then
  dir="$root/build/asan"
  flags=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=ON -DKELVANE_BENCH=OFF
    -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
fi
cmake -S "$root" -B "$dir" -G Ninja "${common[@]}" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# clang 14's leak checker crashes while scanning the thread-local blocks of
# libraries opened at run time (libcurl's) on Debian 12's glibc; leaks are
# still found, only thread-local storage is not taken as a root.
export LSAN_OPTIONS=${LSAN_OPTIONS:-use_tls=0:print_suppressions=0}
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
