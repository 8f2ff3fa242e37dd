#!/usr/bin/env bash
# CPU use of the full-screen interface while nothing happens: the built
# kelvane runs in a detached tmux session against a small stand-in
# catalogue service on 127.0.0.1, and its CPU time (user + system, from
# /proc/PID/stat) is sampled over about 10 seconds of idling.
#   target < 1 % of one core
#
# Usage: bench/tui_idle_cpu.sh [path/to/kelvane] [seconds]
set -euo pipefail

binary=${1:-build/release/kelvane}
seconds=${2:-10}
[[ -x $binary ]] || { echo "no kelvane binary at $binary" >&2; exit 1; }
command -v tmux >/dev/null || { echo "tmux is needed" >&2; exit 1; }
binary=$(realpath "$binary")

source "$(dirname "${BASH_SOURCE[0]}")/stand_in.sh"
bench_begin
use_tmux kelvane-idle

home=$work/home
mkdir -p "$home/work"

# The stand-in: one model on /v1/agent-capabilities; everything else 404.
start_stand_in --capabilities --catalogue-only

start_interface "$(interface_command "$binary")"

# The program is the pane's process; give it time to take the screen over.
pid=$(tmux display-message -p -t "$tmux_session" '#{pane_pid}')
wait_for_screen . 100 0.05 || true
sleep 1

ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
start_ticks=$(ticks)
start_ns=$(date +%s%N)
sleep "$seconds"
end_ticks=$(ticks)
end_ns=$(date +%s%N)

awk -v t=$((end_ticks - start_ticks)) -v hz="$hz" -v ns=$((end_ns - start_ns)) \
  'BEGIN { printf "idle interface: %.2f %% of one core over %.1f s (target < 1 %%)\n", 100 * t / hz / (ns / 1e9), ns / 1e9 }'

tmux send-keys -t "$tmux_session" C-q
