#!/usr/bin/env bash
# Long sessions, the first time a kelvane process touches them (bench/long_session.py
# writes them: 300 turns of replies, tool calls, output chunks and results):
#   first continuation   `kelvane --session ID run` of a session of N events whose
#                        index was never made, from a fresh copy of the home each run,
#                        beside the time python3 takes to json.loads every line of its
#                        log (measured in the same run, alternating)
#                        targets: 100 000 events at most 4x python and 60 MB peak;
#                                 10 000 events at most 0.3 s
#   indexing lock-out    while a run's search_sessions call indexes a 100 000-event
#                        session, `kelvane sessions` in the same home, again and again:
#                        the longest answer (target < 200 ms), and whether any process
#                        logged "database is locked"
#
# Usage: bench/long_session.sh [path/to/kelvane] [runs]
#   runs   measured processes of each kind (default 5)
# Build a release binary first:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF -DKELVANE_BENCH=OFF
#   cmake --build build/release --target kelvane
set -euo pipefail

binary=${1:-build/release/kelvane}
runs=${2:-5}
[[ -x $binary ]] || { echo "no kelvane binary at $binary" >&2; exit 1; }
binary=$(realpath "$binary")

source "$(dirname "${BASH_SOURCE[0]}")/stand_in.sh"
bench_begin
mkdir -p "$work/workspace"

# The chat answers: a prompt that mentions "search" gets one search_sessions
# call, then an answer; every other prompt gets a one-line answer.
cat >"$work/replies.py" <<'PY'
import json
from stand_in import DONE, chunk

def chat(handler, request):
    messages = request.get("messages", [])
    last_user = max((i for i, m in enumerate(messages) if m.get("role") == "user"), default=-1)
    prompt = messages[last_user].get("content") if last_user >= 0 else ""
    results = sum(1 for m in messages[last_user + 1:] if m.get("role") == "tool")
    if isinstance(prompt, str) and "search" in prompt and results < 1:
        call = {"index": 0, "id": "call_search", "type": "function",
                "function": {"name": "search_sessions", "arguments": json.dumps({"query": "widget22"})}}
        return chunk({"tool_calls": [call]}, None) + chunk({}, "tool_calls") + DONE
    return chunk({"content": "done"}, None) + chunk({}, "stop") + DONE
PY
start_stand_in "$work/replies.py"
build_runner

id=0123456789abcdef0123456789abcdef
# seed_home NAME EVENTS: a home whose sessions directory holds session $id of
# EVENTS events, and no state database.
seed_home() {
  use_home "$1"
  python3 "$bench_dir/long_session.py" session "$2" 300 "$XDG_DATA_HOME/kelvane/sessions/$id" "$work/workspace"
}
seed_home seed100k 100000
seed_home seed10k 10000
log100k=$work/seed100k/.local/share/kelvane/sessions/$id/events.jsonl
log10k=$work/seed10k/.local/share/kelvane/sessions/$id/events.jsonl
echo "logs: 100 000 events $(stat -c %s "$log100k") bytes, 10 000 events $(stat -c %s "$log10k") bytes"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# continue_once SEED OUT: one measured first continuation from a fresh copy of SEED.
continue_once() {
  rm -rf "$work/home"
  cp -a "$work/$1" "$work/home"
  use_home home
  (cd "$work/workspace" &&
    "$work/measure" "$work/continue.out" 1 0 "$binary" --api-base-url "http://127.0.0.1:$port" \
      --api-key bench-key --session "$id" run "go on") >>"$2"
  grep -q "assistant> done" "$work/continue.out" ||
    { echo "a continuation went wrong:" >&2; cat "$work/continue.out" >&2; exit 1; }
}

for size in 100k 10k; do
  log_var=log$size
  : >"$work/continue$size.txt"
  : >"$work/python$size.txt"
  for ((i = 0; i < runs; i++)); do
    python3 "$bench_dir/long_session.py" parse "${!log_var}" >>"$work/python$size.txt"
    continue_once "seed$size" "$work/continue$size.txt"
  done
  k=$(median 1 <"$work/continue$size.txt")
  p=$(median 1 <"$work/python$size.txt")
  printf '%-34s wall median %7.1f ms | peak RSS %5.1f MB | python json.loads median %7.1f ms | ratio %5.2fx\n' \
    "first continuation, $size events" "$k" \
    "$(awk '$3 > m { m = $3 } END { printf "%.1f", m / 1024 }' <"$work/continue$size.txt")" "$p" \
    "$(echo "$k / $p" | bc -l)"
done

# The lock-out: a run whose search indexes the long session, and listings
# meanwhile.
rm -rf "$work/home"
cp -a "$work/seed100k" "$work/home"
use_home home
(cd "$work/workspace" && exec "$binary" --api-base-url "http://127.0.0.1:$port" --api-key bench-key \
  run "search the earlier sessions" >"$work/search.out" 2>&1) &
searcher=$!
: >"$work/sessions.txt"
: >"$work/sessions.out"
while kill -0 "$searcher" 2>/dev/null; do
  "$work/measure" -k "$work/one.out" 1 0 "$binary" sessions >>"$work/sessions.txt"
  cat "$work/one.out" >>"$work/sessions.out"
done
wait "$searcher" || { echo "the searching run failed:" >&2; cat "$work/search.out" >&2; exit 1; }
grep -q "tool done> search_sessions (ok)" "$work/search.out" ||
  { echo "the search did not run:" >&2; cat "$work/search.out" >&2; exit 1; }
locked=$(cat "$work/search.out" "$work/sessions.out" "$XDG_STATE_HOME"/kelvane/*.log 2>/dev/null |
  grep -c "database is locked" || true)
printf '%-34s %d listings while indexing | longest %7.1f ms | median %6.1f ms | "database is locked": %d\n' \
  "kelvane sessions during indexing" "$(wc -l <"$work/sessions.txt")" \
  "$(awk '$1 > m { m = $1 } END { print m + 0 }' <"$work/sessions.txt")" "$(median 1 <"$work/sessions.txt")" \
  "$locked"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
