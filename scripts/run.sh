#!/usr/bin/env bash
# Installs what is missing, builds a release build and runs kelvane with the
# arguments given. The build's progress and any compile error go to standard
# error, so that kelvane's own output stays clean; an up-to-date build prints
# nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/release"
bash "$root/scripts/setup.sh"
# Configuring is quiet unless it fails.
if ! configured=$(cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_UNITY=ON \
  -DKELVANE_TESTS=OFF -DKELVANE_BENCH=OFF 2>&1); then
  echo "$configured" >&2
  exit 1
fi
if ! ninja -C "$dir" -n kelvane 2>/dev/null | grep -q '^ninja: no work to do'; then
  cmake --build "$dir" --target kelvane >&2
fi
exec "$dir/kelvane" "$@"
