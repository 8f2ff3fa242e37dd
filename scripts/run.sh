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
# Ninja re-checks the globbed source folders on every build and says so, and
# says when there was nothing to do: neither line is news, so they are dropped.
cmake --build "$dir" --target kelvane 2>&1 | {
  grep --line-buffered -v -e '^\[[0-9]*/[0-9]*\] Re-checking globbed directories' -e '^ninja: no work to do' >&2 ||
    true
}
exec "$dir/kelvane" "$@"
