#!/usr/bin/env bash
# What a long streamed reply costs the full-screen interface: the built
# kelvane runs in a detached 160x48 tmux session against a stand-in on
# 127.0.0.1 that streams a Markdown-like answer at 100 deltas a second for
# SECONDS seconds. The same stream is then printed by a small python3
# curses program in the same kind of window, as the baseline. For each the
# script reports
#   cpu first 5 s / last 5 s   CPU of the program (user + system, from
#                              /proc/PID/stat) per second of the stream
#   bytes 10 s / total         what it wrote to the terminal (`tmux
#                              pipe-pane`) in the stream's first 10 s, and
#                              in all
#   targets: the last 5 s within 1.5x of the first 5 s (a long answer
#   costs per delta what a short one does); kelvane's bytes within 3x of
#   the curses baseline's.
#
# With shape "line" the answer is one long line of words with no line
# break at all, which the interface wraps into ever more rows.
#
# With tab "selection" the Inspector shows its Selection tab, the draft
# again, while the reply streams.
#
# Usage: bench/tui_stream_cost.sh [path/to/kelvane] [seconds] [markdown|line] [status|selection]
# Build a release binary first for meaningful numbers:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF -DKELVANE_BENCH=OFF
#   cmake --build build/release --target kelvane
set -euo pipefail

binary=${1:-build/release/kelvane}
seconds=${2:-60}
shape=${3:-markdown}
[[ $shape == markdown || $shape == line ]] || { echo "shape is markdown or line, not $shape" >&2; exit 1; }
tab=${4:-status}
[[ $tab == status || $tab == selection ]] || { echo "tab is status or selection, not $tab" >&2; exit 1; }
[[ -x $binary ]] || { echo "no kelvane binary at $binary" >&2; exit 1; }
command -v tmux >/dev/null || { echo "tmux is needed" >&2; exit 1; }
binary=$(realpath "$binary")

source "$(dirname "${BASH_SOURCE[0]}")/stand_in.sh"
bench_begin
use_tmux kelvane-stream-cost

home=$work/home
mkdir -p "$home/work"

# The stream, shared by the stand-in and the baseline: delta n of the
# answer, 100 a second. Words of a few letters, a line break every dozen
# words, a heading or a list now and then, as a model writes Markdown; or,
# for "line", the same words with no line break.
cat >"$work/stream_text.py" <<PY
ONE_LINE = "$shape" == "line"
WORDS = ["the", "cache", "keeps", "each", "entry", "until", "its", "time", "runs", "out", "and",
         "then", "drops", "it", "from", "memory", "so", "a", "later", "read", "misses"]

def delta(n):
    word = WORDS[(n * 7) % len(WORDS)]
    if ONE_LINE:
        return (" " if n else "") + word
    if n % 120 == 0:
        return "\\n\\n## Part %d\\n\\n" % (n // 120)
    if n % 12 == 11:
        return " %s.\\n" % word if n % 48 != 47 else "\\n- %s" % word
    return (" " if n % 12 else "") + word
PY

cat >"$work/replies.py" <<PY
import sys, time
sys.path.insert(0, "$work")
from stand_in import DONE, chunk, open_stream
from stream_text import delta

def chat(handler, request):
    send = open_stream(handler)
    start = time.monotonic()
    try:
        for n in range(100 * $seconds):
            send(chunk({"content": delta(n)}, None))
            time.sleep(max(0.0, start + (n + 1) / 100 - time.monotonic()))
        send(chunk({}, "stop") + DONE)
        send(b"")
    except OSError:
        handler.close_connection = True
PY

cat >"$work/baseline.py" <<PY
import curses, sys, time
sys.path.insert(0, "$work")
from stream_text import delta

def main(screen):
    screen.scrollok(True)
    screen.idlok(True)
    start = time.monotonic()
    for n in range(100 * $seconds):
        screen.addstr(delta(n))
        screen.refresh()
        time.sleep(max(0.0, start + (n + 1) / 100 - time.monotonic()))

curses.wrapper(main)
PY

# Counts what the pane is sent: "monotonic-time total-bytes" after each read.
cat >"$work/count.py" <<'PY'
import os, sys, time
total = 0
with open(sys.argv[1], "a", buffering=1) as index:
    while True:
        data = os.read(0, 65536)
        if not data:
            break
        total += len(data)
        index.write("%.6f %d\n" % (time.monotonic(), total))
PY

start_stand_in --capabilities "$work/replies.py"
hz=$(getconf CLK_TCK)
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# measure NAME PID: samples the CPU of PID once a second for the stream's
# length and prints the figures; the pane's bytes are in $work/NAME.bytes.
measure() {
  local name=$1 pid=$2
  python3 - "$name" "$pid" "$seconds" "$hz" "$work/$name.bytes" <<'PY'
import sys, time
name, pid, seconds, hz, counted = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
def ticks():
    with open("/proc/%s/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])
start = time.monotonic()
samples = [(start, ticks())]
for s in range(1, seconds + 1):
    time.sleep(max(0.0, start + s - time.monotonic()))
    samples.append((time.monotonic(), ticks()))
def cpu(a, b):
    (t0, c0), (t1, c1) = samples[a], samples[b]
    return 100.0 * (c1 - c0) / hz / (t1 - t0)
def bytes_until(t):
    last = 0
    with open(counted) as f:
        for line in f:
            at, total = line.split()
            if float(at) <= t:
                last = int(total)
    return last
first = bytes_until(start)
print("%-8s cpu first 5 s %5.1f %%  last 5 s %5.1f %%  (ratio %.2f)  bytes first 10 s %7.1f KB  total %8.1f KB"
      % (name, cpu(0, 5), cpu(seconds - 5, seconds), cpu(seconds - 5, seconds) / max(cpu(0, 5), 0.01),
         (bytes_until(start + 10) - first) / 1024, (bytes_until(start + seconds) - first) / 1024))
PY
}

# kelvane: the prompt, then the stream.
start_interface "$(interface_command "$binary")"
wait_for_screen Composer 200 0.05 || { echo "the interface did not start" >&2; exit 1; }
sleep 1
pid=$(tmux display-message -p -t "$tmux_session" '#{pane_pid}')
tmux pipe-pane -o -t "$tmux_session" "exec python3 $work/count.py $work/kelvane.bytes"
tmux send-keys -t "$tmux_session" -l "stream"
sleep 0.3
tmux send-keys -t "$tmux_session" Enter
wait_for_screen "cache\|keeps\|entry" 200 0.01 || { echo "no stream on screen" >&2; exit 1; }
if [[ $tab == selection ]]; then
  # The focus goes from the composer to the transcript, then the Inspector.
  tmux send-keys -t "$tmux_session" Tab Tab
  tmux send-keys -t "$tmux_session" -l 2
fi
measure kelvane "$pid"
tmux send-keys -t "$tmux_session" C-q
sleep 0.5
tmux kill-server 2>/dev/null || true

# The baseline, in a window of the same size.
tmux new-session -d -s "$tmux_session" -x 160 -y 48 "python3 $work/baseline.py"
pid=$(tmux display-message -p -t "$tmux_session" '#{pane_pid}')
tmux pipe-pane -o -t "$tmux_session" "exec python3 $work/count.py $work/curses.bytes"
measure curses "$pid"
