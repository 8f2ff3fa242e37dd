#!/usr/bin/env bash
# Start-up cost of the kelvane binary: wall time, CPU time (user + system)
# and peak resident memory of each run, over repeated runs.
#   kelvane --version            target < 5 ms, < 10 MB
#   kelvane status (stand-in)    target < 30 ms
# The status runs ask a small stand-in catalogue service on 127.0.0.1.
#
# Usage: bench/startup.sh [path/to/kelvane] [runs]
# Build a release binary first for meaningful numbers:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF -DKELVANE_BENCH=OFF
#   cmake --build build/release --target kelvane
set -euo pipefail

binary=${1:-build/release/kelvane}
runs=${2:-50}
[[ -x $binary ]] || { echo "no kelvane binary at $binary" >&2; exit 1; }
binary=$(realpath "$binary")

source "$(dirname "${BASH_SOURCE[0]}")/stand_in.sh"
bench_begin
use_home home

# The stand-in: no agent-capabilities endpoint, a two-model /v1/models.
start_stand_in --catalogue-only --models '{"object": "list", "data": [
  {"id": "coder-a", "display_name": "Coder A", "is_default": true, "supports_chat": true,
   "supports_tools": true, "available_nodes": 2},
  {"id": "coder-b", "supports_chat": true, "supports_tools": true, "available_nodes": 0}]}'

# The runner (bench/measure.c) starts the program $runs times after one
# warm-up run and reads each child's resource usage from wait4(), which has
# microsecond resolution. CPU time (user + system) is the figure to trust on
# a busy machine; wall time grows with the load of other processes.
build_runner

# measure LABEL PROGRAM ARGS...: the mean and the median (the upper one of an
# even count) of the wall and CPU times, and the peak RSS.
measure() {
  local label=$1 lines=$work/measure.txt
  shift
  "$work/measure" -k /dev/null "$runs" 1 "$@" >"$lines"
  mean() { awk -v c="$1" '{ s += $c } END { printf "%.6f", s / NR }' "$lines"; }
  upper_median() { awk -v c="$1" '{ print $c }' "$lines" | sort -g | awk -v n="$runs" 'NR == int(n / 2) + 1'; }
  printf '%-27s wall mean %6.1f median %6.1f ms | cpu mean %5.1f median %5.1f ms | peak RSS %5.1f MB (%d runs)\n' \
    "$label" "$(mean 1)" "$(upper_median 1)" "$(mean 2)" "$(upper_median 2)" \
    "$(awk '$3 > m { m = $3 } END { printf "%.6f", m / 1024 }' "$lines")" "$runs"
}

# The cost of starting any process here, to read the others against.
measure "/bin/true (baseline)" /bin/true
measure "kelvane --version" "$binary" --version
measure "kelvane status (no key)" "$binary" status
measure "kelvane status (stand-in)" "$binary" status --api-key bench-key --api-base-url "http://127.0.0.1:$port"
echo "targets: --version < 5 ms and < 10 MB; status < 30 ms"
