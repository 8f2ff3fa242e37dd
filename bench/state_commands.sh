#!/usr/bin/env bash
# Cost of the commands over local state with a large state database:
#   kelvane memory search   over 10 000 indexed session events
#   kelvane export          of 10 000 memory entries
#   kelvane import          of that export into a fresh home
# The database is seeded by the state_seed program built beside the
# benchmarks. Wall time is the mean of several runs (date +%s%N).
#
# Usage: bench/state_commands.sh [build dir] [runs]
# Build release binaries first:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF
#   cmake --build build/release --target kelvane state_seed
set -euo pipefail

build=${1:-build/release}
runs=${2:-5}
kelvane=$(realpath "$build/kelvane")
seed=$(realpath "$build/bench/state_seed")
[[ -x $kelvane && -x $seed ]] || { echo "need $build/kelvane and $build/bench/state_seed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset KELVANE_LOG KELVANE_API_KEY KELVANET_API_KEY

use_home() {
  export HOME=$work/$1 XDG_CONFIG_HOME=$work/$1/.config XDG_DATA_HOME=$work/$1/.local/share
  export XDG_STATE_HOME=$work/$1/.local/state SHELL=/bin/bash NO_COLOR=1
}

# mean_ms <label> <command...>: runs the command $runs times, prints the mean.
mean_ms() {
  local label=$1 total=0 start end
  shift
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    total=$((total + (end - start) / 1000))
  done
  printf '%-48s %8.1f ms\n' "$label" "$(echo "scale=1; $total / $runs / 1000" | bc)"
}

use_home source
db=$XDG_DATA_HOME/kelvane/state.sqlite
start=$(date +%s%N)
"$seed" "$db" 10000 10000
echo "seeded 10000 memories and 10000 indexed events in $((($(date +%s%N) - start) / 1000000)) ms"

mean_ms "memory search widget (many hits, limit 10)" "$kelvane" memory search widget
mean_ms "memory search widget --limit 50" "$kelvane" memory search widget --limit 50
mean_ms "memory search 'rare needle' (one hit)" "$kelvane" memory search "rare needle"
mean_ms "memory search nothing-matches" "$kelvane" memory search zzzz
mean_ms "memory list (10000 entries)" "$kelvane" memory list
mean_ms "export (10000 memories)" "$kelvane" export --output "$work/export.json"
echo "export file: $(stat -c %s "$work/export.json") bytes"

# Each import goes into a fresh home, as it would on another machine.
for ((r = 0; r < runs; r++)); do
  use_home "fresh$r"
  start=$(date +%s%N)
  "$kelvane" import "$work/export.json" >"$work/import$r.log"
  total=$((${total:-0} + ($(date +%s%N) - start) / 1000))
done
printf '%-48s %8.1f ms\n' "import into a fresh home" "$(echo "scale=1; $total / $runs / 1000" | bc)"
echo "imported entries: $("$kelvane" memory list | wc -l) (the rest are over the built-in budgets and skipped)"
