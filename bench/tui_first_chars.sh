#!/usr/bin/env bash
# From Enter to the first streamed characters in the full-screen interface:
# the built kelvane runs in a detached tmux session against a stand-in
# service on 127.0.0.1 whose chat answer streams its first piece at once
# and the rest a little later. For each prompt the script notes, on the
# one monotonic clock of the machine:
#   enter    the moment before `tmux send-keys Enter` (the tmux client's own
#            start, a few ms, is part of every figure)
#   shown    the first bytes the program writes after it (the frame with
#            the prompt taken in)
#   request  the chat request reaching the stand-in (and the requests before
#            it in the turn, listed by path)
#   chars    the pane output holding the first streamed piece
# and prints per prompt, then the medians:
#   enter->shown  enter->request  request->chars  enter->chars (target < 16 ms)
# The pane's output is timestamped as it arrives through `tmux pipe-pane`.
#
# Usage: bench/tui_first_chars.sh [path/to/kelvane] [prompts]
# Build a release binary first for meaningful numbers:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF -DKELVANE_BENCH=OFF
#   cmake --build build/release --target kelvane
set -euo pipefail

binary=${1:-build/release/kelvane}
prompts=${2:-10}
[[ -x $binary ]] || { echo "no kelvane binary at $binary" >&2; exit 1; }
command -v tmux >/dev/null || { echo "tmux is needed" >&2; exit 1; }
binary=$(realpath "$binary")

source "$(dirname "${BASH_SOURCE[0]}")/stand_in.sh"
bench_begin
use_tmux kelvane-first-chars

home=$work/home
mkdir -p "$home/work"

# The stand-in. A prompt "p07" is answered "ANSWER-07" at once, then the
# end of the answer 300 ms later. Every request is logged with its arrival
# time to $work/requests.
cat >"$work/replies.py" <<'PY'
import os, time
from stand_in import DONE, chunk, open_stream
LOG = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "requests"), "a", buffering=1)

def chat(handler, request):
    messages = request.get("messages", [])
    users = [m for m in messages if m.get("role") == "user"]
    prompt = users[-1].get("content", "") if users else ""
    mark = prompt[1:] if isinstance(prompt, str) and prompt.startswith("p") else "?"
    send = open_stream(handler)
    send(chunk({"content": "ANSWER-%s" % mark}, None))
    LOG.write("%.6f SENT first piece\n" % time.monotonic())
    time.sleep(0.3)
    send(chunk({"content": " and the rest"}, None) + chunk({}, "stop") + DONE)
    send(b"")
PY
start_stand_in --capabilities --log "$work/requests" "$work/replies.py"

# Timestamps the pane's output: each read is appended to `pane` and noted
# in `pane.index` as "monotonic-time end-offset".
cat >"$work/stamp.py" <<'PY'
import os, sys, time
d = sys.argv[1]
offset = 0
with open(os.path.join(d, "pane"), "ab", buffering=0) as raw, open(os.path.join(d, "pane.index"), "a", buffering=1) as index:
    while True:
        data = os.read(0, 65536)
        if not data:
            break
        now = time.monotonic()
        raw.write(data)
        offset += len(data)
        index.write("%.6f %d\n" % (now, offset))
PY

start_interface "$(interface_command "$binary")"
wait_for_screen Composer 200 0.05 || true
sleep 1
tmux pipe-pane -o -t "$tmux_session" "exec python3 $work/stamp.py $work"
sleep 0.3

# The driver: types each prompt, notes the time before Enter, waits for its
# answer to be complete on screen, and then reads the timestamps.
python3 - "$work" "$tmux_session" "$prompts" <<'PY'
import os, statistics, subprocess, sys, time
work, session, prompts = sys.argv[1], sys.argv[2], int(sys.argv[3])
TMUX = ["tmux", "-L", session]

def pane_bytes():
    with open(os.path.join(work, "pane"), "rb") as f:
        return f.read()

def index():
    with open(os.path.join(work, "pane.index")) as f:
        return [(float(t), int(o)) for t, o in (line.split() for line in f if line.strip())]

def time_of_offset(offset):
    # The arrival time of the read that brought byte `offset`.
    for t, end in index():
        if end > offset:
            return t
    return None

def wait_for(text, since, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        found = pane_bytes().find(text, since)
        if found >= 0:
            return found
        time.sleep(0.01)
    return -1

def requests():
    with open(os.path.join(work, "requests")) as f:
        return [(float(line.split()[0]), " ".join(line.split()[1:])) for line in f if line.strip()]

rows = []
for n in range(1, prompts + 1):
    mark = "%02d" % n
    subprocess.run(TMUX + ["send-keys", "-t", session, "-l", "p" + mark], check=True)
    time.sleep(0.3)
    start_offset = len(pane_bytes())
    seen_requests = len(requests())
    enter = time.monotonic()
    subprocess.run(TMUX + ["send-keys", "-t", session, "Enter"], check=True)
    found = wait_for(b"ANSWER-" + mark.encode(), start_offset)
    if found < 0:
        sys.exit("prompt %s: no answer on screen" % mark)
    wait_for(b"and the rest", found)
    time.sleep(0.4)  # the turn's end, so that the next prompt starts a turn
    chars = time_of_offset(found)
    shown = time_of_offset(start_offset)
    turn_requests = requests()[seen_requests:]
    chat = next((t for t, what in turn_requests if what == "POST /v1/chat/completions"), None)
    before = [what for t, what in turn_requests if chat is not None and t <= chat and what != "POST /v1/chat/completions"]
    ms = lambda a, b: (b - a) * 1000 if a is not None and b is not None else float("nan")
    rows.append((ms(enter, shown), ms(enter, chat), ms(chat, chars), ms(enter, chars)))
    print("p%s  enter->shown %6.1f  enter->request %6.1f  request->chars %6.1f  enter->chars %6.1f ms   before the chat: %s"
          % ((mark,) + rows[-1] + (", ".join(before) or "-",)))

med = [statistics.median(r[i] for r in rows) for i in range(4)]
print("median  enter->shown %6.1f  enter->request %6.1f  request->chars %6.1f  enter->chars %6.1f ms (target < 16)"
      % tuple(med))
PY

tmux send-keys -t "$tmux_session" C-q
