#!/usr/bin/env bash
# First-time set-up of the state database by processes that start together:
# for each of N fresh homes (no state database yet), two `kelvane sessions`
# wait on one gate (a FIFO) and are let go at the same moment. Counts the
# pairs in which any of them failed, and shows the first failure.
#
# Usage: bench/fresh_state_race.sh [kelvane binary] [pairs]
#   e.g. bench/fresh_state_race.sh build/test/kelvane 200
set -euo pipefail

kelvane=$(realpath "${1:-build/test/kelvane}")
pairs=${2:-200}
[[ -x $kelvane ]] || { echo "need the kelvane binary (got $kelvane)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset KELVANE_LOG KELVANE_API_KEY KELVANET_API_KEY

failed=0
first_failure=
for ((i = 0; i < pairs; i++)); do
  home=$work/home$i
  mkdir -p "$home"
  gate=$home/gate
  mkfifo "$gate"
  for side in a b; do
    (
      export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share
      export XDG_STATE_HOME=$home/.local/state SHELL=/bin/bash NO_COLOR=1
      read -r _ <"$gate" || true
      exec "$kelvane" sessions >"$home/$side.out" 2>"$home/$side.err"
    ) &
  done
  # Both readers are let go when the gate opens for writing.
  sleep 0.02
  echo go >"$gate"
  pair_failed=0
  for side in a b; do
    if ! wait -n; then pair_failed=1; fi
  done
  if ((pair_failed)); then
    failed=$((failed + 1))
    if [[ -z $first_failure ]]; then
      first_failure=$(cat "$home/a.err" "$home/b.err")
    fi
  fi
  rm -rf "$home"
done

echo "pairs: $pairs, pairs with a failure: $failed"
[[ -n $first_failure ]] && printf 'first failure:\n%s\n' "$first_failure"
((failed == 0))
