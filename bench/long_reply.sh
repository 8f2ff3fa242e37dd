#!/usr/bin/env bash
# Peak memory of `kelvane run` for one long streamed reply: a stand-in on
# 127.0.0.1 streams an answer of N MB as content deltas of 4 KB each, and
# /usr/bin/time -v reports the process's maximum resident set size.
#   10 MB reply    target: answered, peak RSS < 60 MB
#   30 MB reply    target: fails with "answer from <url> is larger than 16 MiB"
# With two binaries the runs alternate, so that a change in the load of the
# machine does not show as a difference between them.
#
# Usage: bench/long_reply.sh BINARY [BINARY2] [runs] [sizes in MB...]
#   runs   runs of each size and binary (default 3); sizes default to 5 10 30
# Build a release binary first for meaningful numbers.
set -euo pipefail

binaries=("$(realpath "$1")")
shift
if [[ $# -gt 0 && -x $1 ]]; then
  binaries+=("$(realpath "$1")")
  shift
fi
runs=${1:-3}
shift || true
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(5 10 30)

source "$(dirname "${BASH_SOURCE[0]}")/stand_in.sh"
bench_begin
mkdir -p "$work/workspace"

# The prompt says how many MB to answer with: "answer with N MB".
cat >"$work/replies.py" <<'PY'
import json, re
from stand_in import DONE, chunk, open_stream

def chat(handler, request):
    messages = request.get("messages", [])
    users = [m.get("content") for m in messages if m.get("role") == "user"]
    size = re.search(r"answer with (\d+) MB", str(users[-1] if users else ""))
    send = open_stream(handler)
    try:
        if size:
            piece = chunk({"content": ("lorem ipsum " * 342)[:4095] + "\n"}, None)
            for _ in range(int(size.group(1)) * 256):
                send(piece)
        else:
            send(chunk({"content": "short"}, None))
        send(chunk({}, "stop") + DONE)
        send(b"")
    except OSError:  # the client gave up on a reply past its limit
        handler.close_connection = True
PY
start_stand_in "$work/replies.py"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for size in "${sizes[@]}"; do
  for ((i = 1; i <= runs; i++)); do
    for b in "${!binaries[@]}"; do
      use_home "home$b-$size-$i"
      (cd "$work/workspace" &&
        /usr/bin/time -v "${binaries[$b]}" --api-base-url "http://127.0.0.1:$port" --api-key bench-key run \
          "answer with $size MB" >"$work/out" 2>"$work/err") && status=0 || status=$?
      peak=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$work/err")
      wall=$(sed -n 's/^\s*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/err")
      outcome="answered"
      [[ $status == 0 ]] || outcome="exit $status: $(grep -o 'answer from [^ ]* is larger than 16 MiB' "$work/out" "$work/err" | head -n1 | cut -d: -f2- || true)"
      session_bytes=$(du -sb "$HOME/.local/share/kelvane/sessions" 2>/dev/null | cut -f1)
      printf '%-40s %3d MB run %d: peak RSS %7.1f MB  wall %s  sessions %s bytes  %s\n' \
        "${binaries[$b]}" "$size" "$i" "$(echo "$peak / 1024" | bc -l)" "$wall" "${session_bytes:-0}" "$outcome"
    done
  done
done
