#!/usr/bin/env bash
# Wall time of `kelvane run` for one reply whose tool call streams long
# arguments in small fragments, each its own SSE event: a stand-in on
# 127.0.0.1 sends a call of N KB of arguments in pieces of B bytes (to a tool
# no one offers, so the call fails at once and only the streaming counts),
# then answers "done". The time must grow linearly with N.
#   8192 KB in 1024-byte pieces   target: well under 1 s of streaming
#    800 KB in   20-byte pieces   target: well under 1 s of streaming
# Then one reply of N separate calls of a few bytes of arguments each, every
# call its own SSE event (N = 5 000, 10 000, 20 000): the time must grow
# linearly with N too (each call still fails and is recorded, so a run does
# more than stream; doubling N should double the time, not quadruple it).
# With two binaries the runs alternate, so that a change in the load of the
# machine does not show as a difference between them.
#
# Usage: bench/tool_arguments.sh BINARY [BINARY2] [runs]
#   runs   runs of each shape and binary (default 3)
set -euo pipefail

binaries=("$(realpath "$1")")
shift
if [[ $# -gt 0 && -x $1 ]]; then
  binaries+=("$(realpath "$1")")
  shift
fi
runs=${1:-3}

source "$(dirname "${BASH_SOURCE[0]}")/stand_in.sh"
bench_begin
mkdir -p "$work/workspace"

# The prompt names the shape: "arguments of N KB in B byte pieces".
cat >"$work/replies.py" <<'PY'
import json, re
from stand_in import DONE, chunk, open_stream

def chat(handler, request):
    messages = request.get("messages", [])
    send = open_stream(handler)
    if any(m.get("role") == "tool" for m in messages):
        send(chunk({"content": "done"}, None) + chunk({}, "stop") + DONE)
        send(b"")
        return None
    users = [m.get("content") for m in messages if m.get("role") == "user"]
    calls = re.search(r"(\d+) separate calls", str(users[-1] if users else ""))
    if calls:
        frames = [chunk({"tool_calls": [{"index": i, "id": "call_%d" % i, "type": "function",
                                         "function": {"name": "bench_sink", "arguments": "{}"}}]}, None)
                  for i in range(int(calls.group(1)))]
        for at in range(0, len(frames), 500):
            send(b"".join(frames[at:at + 500]))
        send(chunk({}, "tool_calls") + DONE)
        send(b"")
        return None
    shape = re.search(r"arguments of (\d+) KB in (\d+) byte pieces", str(users[-1] if users else ""))
    kb, piece = int(shape.group(1)), int(shape.group(2))
    call = {"index": 0, "id": "call_bench", "type": "function",
            "function": {"name": "bench_sink", "arguments": "{\"text\":\""}}
    send(chunk({"tool_calls": [call]}, None))
    fragment = chunk({"tool_calls": [{"index": 0, "function": {"arguments": "x" * piece}}]}, None)
    batch = fragment * max(1, 65536 // len(fragment))
    per_batch = batch.count(b"data:")
    left = kb * 1024 // piece
    while left > 0:
        n = min(per_batch, left)
        send(batch if n == per_batch else fragment * n)
        left -= n
    send(chunk({"tool_calls": [{"index": 0, "function": {"arguments": "\"}"}}]}, None))
    send(chunk({}, "tool_calls") + DONE)
    send(b"")
    return None
PY
start_stand_in "$work/replies.py"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# run_once BINARY-INDEX HOME PROMPT: runs one prompt; sets wall and outcome.
run_once() {
  use_home "$2"
  local start end status
  start=$(date +%s.%N)
  (cd "$work/workspace" &&
    "${binaries[$1]}" --api-base-url "http://127.0.0.1:$port" --api-key bench-key run "$3" \
      >"$work/out" 2>"$work/err") && status=0 || status=$?
  end=$(date +%s.%N)
  wall=$(echo "$end - $start" | bc -l)
  outcome="answered"
  [[ $status == 0 ]] || outcome="exit $status"
  grep -q "assistant> done" "$work/out" || outcome="$outcome, no answer"
}

for shape in "8192 1024" "1024 1024" "800 20" "100 20"; do
  read -r kb piece <<<"$shape"
  for ((i = 1; i <= runs; i++)); do
    for b in "${!binaries[@]}"; do
      run_once "$b" "home$b-$kb-$piece-$i" "arguments of $kb KB in $piece byte pieces"
      printf '%-60s %5d KB in %4d-byte pieces run %d: wall %6.2f s  %s\n' \
        "${binaries[$b]}" "$kb" "$piece" "$i" "$wall" "$outcome"
    done
  done
done
for count in 5000 10000 20000; do
  for ((i = 1; i <= runs; i++)); do
    for b in "${!binaries[@]}"; do
      run_once "$b" "home$b-calls-$count-$i" "a reply of $count separate calls"
      printf '%-60s %5d separate calls run %d: wall %6.2f s  %s\n' \
        "${binaries[$b]}" "$count" "$i" "$wall" "$outcome"
    done
  done
done
