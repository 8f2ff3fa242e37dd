#!/usr/bin/env bash
# Installs what is missing, builds a release build and runs kelvane with the
# arguments given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVANE_TESTS=OFF -DKELVANE_BENCH=OFF >/dev/null
cmake --build "$root/build/release" --target kelvane >/dev/null
exec "$root/build/release/kelvane" "$@"
