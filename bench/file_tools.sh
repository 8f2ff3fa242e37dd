#!/usr/bin/env bash
# The file reading tools against ripgrep (bench/file_tools_bench.cpp):
# installs ripgrep when it is missing, runs the timings side by side, then
# the peak memory of a search over a tree holding a 1 GB sparse file, each
# in a fresh process.
#
# Usage: bench/file_tools.sh [path/to/file_tools_bench] [benchmark options...]
# Build it first with optimisation, for instance:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF
#   cmake --build build/bench --target file_tools_bench
set -euo pipefail

binary=${1:-build/bench/bench/file_tools_bench}
shift || true
[[ -x $binary ]] || { echo "no benchmark binary at $binary" >&2; exit 1; }

if ! command -v rg >/dev/null; then
  if command -v apt-get >/dev/null; then
    apt-get install -y ripgrep >/dev/null
  else
    echo "ripgrep (rg) is needed for the comparison" >&2
    exit 1
  fi
fi
version=$(rg --version)
echo "ripgrep: ${version%%$'\n'*}"

# The same ignore files for both sides: none of the user's.
HOME=$(mktemp -d)
export HOME
trap 'rm -rf "$HOME"' EXIT
unset XDG_CONFIG_HOME GIT_CONFIG_GLOBAL

"$binary" --benchmark_counters_tabular=true "$@"

echo
echo "Peak memory of one search over a tree holding a 1 GB sparse file:"
tree=$("$binary" --sparse-tree)
peak() { /usr/bin/time -f "%M KiB, %e s" "$@" 2>&1 >"$HOME/out" | tail -1; }
for kind in literal regex; do
  pattern=kelvane_bench_needle
  [[ $kind == regex ]] && pattern='kelvane_[a-z]+_needle\d+'
  echo "  $kind  search: $(peak "$binary" --peak-search "$kind")"
  echo "  $kind  rg:     $(peak rg --hidden -e "$pattern" "$tree")"
done
