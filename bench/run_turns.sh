#!/usr/bin/env bash
# Cost of `kelvane run` turns against a chat service that answers at once:
# wall time, CPU time (user + system) and peak resident memory per process.
#   hello        one reply, no tools               target < 60 ms, < 20 MB
#   ten reads    ten read_file round trips, then   target < 8 ms per extra round trip
#                an answer                         ((ten reads - hello) / 10)
#   a session continued for 100 turns, one process per turn:
#                the 100th turn against the 10th   target < 2x
#                peak RSS over all turns           target < 64 MB
#   Ctrl-C while the reply streams, and while a shell command runs:
#                from SIGINT to the process's end  target < 200 ms (the turn
#                stopped, the interruption recorded, the session closed)
# The service is a small stand-in on 127.0.0.1 that also takes the session
# registration and the event pushes, so no run spends time on warnings.
#
# The figures compared are measured side by side, so that a change in the
# load of the machine between them does not show as a difference: hello and
# ten reads alternate, and the 10th and the 100th turn are replayed
# alternately from copies of the home taken after the 9th and the 99th turn
# of one session played through.
#
# Usage: bench/run_turns.sh [path/to/kelvane] [runs]
#   runs   measured processes of each kind (default 20)
# TURNS=n (at least 11) in the environment shortens the session for a quick check.
# Build a release binary first for meaningful numbers:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF -DKELVANE_BENCH=OFF
#   cmake --build build/release --target kelvane
set -euo pipefail

binary=${1:-build/release/kelvane}
runs=${2:-20}
turns=${TURNS:-100}
early=10
(( turns > early )) || { echo "TURNS must be more than $early" >&2; exit 1; }
[[ -x $binary ]] || { echo "no kelvane binary at $binary" >&2; exit 1; }
binary=$(realpath "$binary")

source "$(dirname "${BASH_SOURCE[0]}")/stand_in.sh"
bench_begin

# The workspace the runs work in, with ten small files for read_file (a
# repeated read of the same file is refused as a duplicate call).
mkdir -p "$work/workspace"
for n in $(seq 10); do printf 'note %d\nalpha\nbeta\n' "$n" >"$work/workspace/notes$n.txt"; done

# The stand-in. The chat endpoint decides from the request body: a prompt
# that mentions "ten reads" gets read_file calls, one per reply and one file
# each, until ten tool results follow it; one that mentions "stall" gets the
# first piece of an answer and then nothing until the client goes; one that
# mentions "run a long command" gets a bash call of a long sleep; every other
# request gets a one-line answer.
# No agent-capabilities endpoint, so the client falls back to /v1/models.
cat >"$work/replies.py" <<'PY'
import json, time
from stand_in import DONE, chunk, open_stream

def stall(handler):
    send = open_stream(handler)
    send(chunk({"content": "a partial answ"}, None))
    try:
        for _ in range(300):
            time.sleep(0.1)
            send(b"\n")
    except OSError:
        pass
    handler.close_connection = True

def chat(handler, request):
    messages = request.get("messages", [])
    if "stall" in json.dumps(messages[-1:]):
        return stall(handler)
    last_user = max((i for i, m in enumerate(messages) if m.get("role") == "user"), default=-1)
    prompt = messages[last_user].get("content") if last_user >= 0 else ""
    results = sum(1 for m in messages[last_user + 1:] if m.get("role") == "tool")
    if isinstance(prompt, str) and "run a long command" in prompt and results < 1:
        call = {"index": 0, "id": "call_sleep", "type": "function",
                "function": {"name": "bash", "arguments": json.dumps({"command": "echo started; sleep 30"})}}
        return chunk({"tool_calls": [call]}, None) + chunk({}, "tool_calls") + DONE
    if isinstance(prompt, str) and "ten reads" in prompt and results < 10:
        call = {"index": 0, "id": "call_%d" % (results + 1), "type": "function",
                "function": {"name": "read_file", "arguments": json.dumps({"path": "notes%d.txt" % (results + 1)})}}
        body = chunk({"tool_calls": [call]}, None) + chunk({}, "tool_calls")
    else:
        body = chunk({"content": "done after %d reads" % results}, None) + chunk({}, "stop")
    return body + DONE
PY
start_stand_in "$work/replies.py"

# The runner (bench/measure.c): one line per measured run, wall ms, CPU ms
# and peak RSS in kB; a run that fails stops the benchmark with its output.
build_runner

# run_kelvane OUT RUNS WARMUP ARGS...: measured kelvane runs in the workspace.
run_kelvane() {
  local out=$1 n=$2 warm=$3
  shift 3
  (cd "$work/workspace" &&
    "$work/measure" "$out" "$n" "$warm" "$binary" --api-base-url "http://127.0.0.1:$port" --api-key bench-key "$@")
}
peak_mb() { awk '$3 > m { m = $3 } END { printf "%.1f", m / 1024 }'; }
# report LABEL FILE TARGET: wall, CPU and peak RSS of the runs in FILE.
report() {
  printf '%-30s wall median %6.1f ms | cpu median %5.1f ms | peak RSS %5.1f MB (%d runs)   target %s\n' \
    "$1" "$(median 1 <"$2")" "$(median 2 <"$2")" "$(peak_mb <"$2")" "$(wc -l <"$2")" "$3"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# The cost of starting any process here, to read the others against.
"$work/measure" /dev/null "$runs" 1 /bin/true >"$work/true.txt"
report "/bin/true (baseline)" "$work/true.txt" "-"

# 1 and 2. One reply, no tools; ten read_file round trips, then the answer.
# Each kind has its own home; the runs alternate after one warm-up of each.
for ((i = 0; i <= runs; i++)); do
  warm=$((i == 0))
  use_home hello
  run_kelvane "$work/hello.out" $((1 - warm)) "$warm" run "say hello" >>"$work/hello.txt"
  use_home reads
  run_kelvane "$work/reads.out" $((1 - warm)) "$warm" run "do ten reads of the notes files" >>"$work/reads.txt"
done
grep -q "assistant> done after 0 reads" "$work/hello.out" ||
  { echo "hello: unexpected output:" >&2; cat "$work/hello.out" >&2; exit 1; }
[[ $(grep -c "tool done> read_file (ok)" "$work/reads.out") == 10 ]] ||
  { echo "ten reads: unexpected output:" >&2; cat "$work/reads.out" >&2; exit 1; }
report "hello (one reply)" "$work/hello.txt" "< 60 ms, < 20 MB"
report "ten reads (11 requests)" "$work/reads.txt" "-"
printf '%-30s wall %6.2f ms | cpu %5.2f ms                                             target < 8 ms\n' \
  "per extra round trip" \
  "$(echo "($(median 1 <"$work/reads.txt") - $(median 1 <"$work/hello.txt")) / 10" | bc -l)" \
  "$(echo "($(median 2 <"$work/reads.txt") - $(median 2 <"$work/hello.txt")) / 10" | bc -l)"

# 3. One session played through, one process per turn, keeping copies of
# its home before the 10th and before the last turn.
use_home session
: >"$work/turns.txt"
run_kelvane "$work/turn.out" 1 0 run "turn 1: a first question" >>"$work/turns.txt"
id=$(sed -n 's/^Session \([^ ]*\)$/\1/p' "$work/turn.out" | head -n1)
[[ -n $id ]] || { echo "no session id in:" >&2; cat "$work/turn.out" >&2; exit 1; }
# next_turn T: turn T of the session in the current home, measured.
next_turn() { run_kelvane "$work/turn.out" 1 0 --session "$id" run "turn $1: another question"; }
for ((t = 2; t <= turns; t++)); do
  ((t == early || t == turns)) && cp -a "$HOME" "$work/before$t"
  next_turn "$t" >>"$work/turns.txt"
done
grep -q "^Session $id$" "$work/turn.out" || { echo "turn $turns left session $id:" >&2; cat "$work/turn.out" >&2; exit 1; }
# The replays, alternating.
: >"$work/early.txt"
: >"$work/late.txt"
for ((i = 0; i < runs; i++)); do
  for t in "$early" "$turns"; do
    rm -rf "$HOME"
    cp -a "$work/before$t" "$HOME"
    next_turn "$t" >>"$work/$( ((t == early)) && echo early || echo late).txt"
  done
done
grep -q "^assistant> done after 0 reads$" "$work/turn.out" ||
  { echo "a replayed turn went wrong:" >&2; cat "$work/turn.out" >&2; exit 1; }
report "session turn $early" "$work/early.txt" "-"
report "session turn $turns" "$work/late.txt" "-"
printf '%-30s wall %5.2fx | cpu %5.2fx                                                 target < 2x\n' \
  "turn $turns / turn $early" \
  "$(echo "$(median 1 <"$work/late.txt") / $(median 1 <"$work/early.txt")" | bc -l)" \
  "$(echo "$(median 2 <"$work/late.txt") / $(median 2 <"$work/early.txt")" | bc -l)"
cat "$work/turns.txt" "$work/early.txt" "$work/late.txt" >"$work/all.txt"
printf '%-30s peak RSS %5.1f MB over %d turns                                      target < 64 MB\n' \
  "all session turns" "$(peak_mb <"$work/all.txt")" "$(wc -l <"$work/all.txt")"
# 4. Ctrl-C: the time from SIGINT to the end of the process, which stops the
# turn, records the interruption and closes the session first.
# interrupt LABEL READY_TEXT PROMPT: one measured interrupt.
interrupt() {
  local out=$work/interrupt.out
  (cd "$work/workspace" && exec "$binary" --api-base-url "http://127.0.0.1:$port" --api-key bench-key \
    run "$3" >"$out" 2>&1) &
  local pid=$!
  for _ in $(seq 1000); do grep -q "$2" "$out" 2>/dev/null && break; sleep 0.01; done
  sleep 0.2  # the first piece of the reply, or the command, is under way
  local t0 t1
  t0=$(date +%s%N)
  kill -INT "$pid"
  wait "$pid" || true
  t1=$(date +%s%N)
  grep -q "Interrupted. Recording turn interruption..." "$out" ||
    { echo "$1: not interrupted:" >&2; cat "$out" >&2; exit 1; }
  echo "$(((t1 - t0) / 1000))" | awk '{ printf "%.1f\n", $1 / 1000 }'
}
use_home interrupt
for label in stream tool; do
  : >"$work/$label.txt"
  for ((i = 0; i < 10; i++)); do
    if [[ $label == stream ]]; then
      interrupt "$label" "model> request 1" "stall please" >>"$work/$label.txt"
    else
      interrupt "$label" "tool output> bash stdout: started" "run a long command" >>"$work/$label.txt"
    fi
  done
  printf '%-30s SIGINT to exit median %6.1f ms (10 runs)                                 target < 200 ms\n' \
    "Ctrl-C during the $label" "$(median 1 <"$work/$label.txt")"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
