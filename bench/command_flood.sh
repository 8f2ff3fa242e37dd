#!/usr/bin/env bash
# Peak resident memory of `kelvane run` when a shell command floods its
# output: 1 GiB on one line, 1 GiB of short lines, 1 GiB of bytes that are
# not UTF-8, and 1 GiB on standard error. The model (a stand-in on
# 127.0.0.1) asks for one bash call and then answers. What the result keeps
# is the tool-output limit's worth (max_tool_output_bytes, 131 072 bytes by
# default); the target is a peak under 64 MB for every kind.
#
# Binaries given as LABEL=path are run in turn for each kind and round, so
# that their figures are interleaved on the same machine.
#
# Usage: bench/command_flood.sh [rounds] LABEL=path/to/kelvane ...
set -euo pipefail

rounds=1
if [[ ${1:-} =~ ^[0-9]+$ ]]; then
  rounds=$1
  shift
fi
(($# > 0)) || { echo "usage: $0 [rounds] LABEL=path/to/kelvane ..." >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/stand_in.sh"
bench_begin
mkdir -p "$work/workspace"

# The chat endpoint: a prompt "flood KIND" gets one bash call of the KIND's
# command, then an answer once its result is in.
cat >"$work/replies.py" <<'PY'
import json
from stand_in import DONE, chunk

COMMANDS = {
    "one-line": "head -c 1073741824 /dev/zero | tr '\\0' a",
    "many-lines": "yes 'a line of output' | head -c 1073741824",
    "binary": "head -c 1073741824 /dev/zero | tr '\\0' '\\377'",
    "stderr": "yes 'a line of output' | head -c 1073741824 >&2",
}

def chat(handler, request):
    messages = request.get("messages", [])
    last_user = max((i for i, m in enumerate(messages) if m.get("role") == "user"), default=-1)
    prompt = messages[last_user].get("content") if last_user >= 0 else ""
    done = any(m.get("role") == "tool" for m in messages[last_user + 1:])
    kind = prompt.split()[-1] if isinstance(prompt, str) and prompt.startswith("flood ") else ""
    if kind in COMMANDS and not done:
        call = {"index": 0, "id": "call_flood", "type": "function",
                "function": {"name": "bash", "arguments": json.dumps({"command": COMMANDS[kind]})}}
        return chunk({"tool_calls": [call]}, None) + chunk({}, "tool_calls") + DONE
    return chunk({"content": "flood done"}, None) + chunk({}, "stop") + DONE
PY
start_stand_in "$work/replies.py"
build_runner

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= rounds; r++)); do
  for kind in one-line many-lines binary stderr; do
    for spec in "$@"; do
      label=${spec%%=*}
      binary=$(realpath "${spec#*=}")
      use_home "$label-$kind-$r"
      # One measured run: wall ms, CPU ms, peak RSS kB.
      line=$(cd "$work/workspace" && "$work/measure" "$work/out" 1 0 "$binary" \
        --api-base-url "http://127.0.0.1:$port" --api-key bench-key run "flood $kind")
      grep -q "flood done" "$work/out" || { echo "$label $kind: unexpected output:" >&2; tail -20 "$work/out" >&2; exit 1; }
      read -r wall cpu rss <<<"$line"
      printf 'round %d %-12s %-10s peak RSS %7.1f MB | wall %7.0f ms | cpu %7.0f ms   target < 64 MB\n' \
        "$r" "$kind" "$label" "$(echo "$rss / 1024" | bc -l)" "$wall" "$cpu"
    done
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
