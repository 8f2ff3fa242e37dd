#!/usr/bin/env bash
# Start-up cost of the kelvane binary: wall time and peak resident memory,
# measured with /usr/bin/time -v over repeated runs (its wall clock has a
# 10 ms resolution, so read the mean over many runs).
#   kelvane --version            target < 5 ms, < 10 MB
#   kelvane status (stand-in)    target < 30 ms
# The status runs ask a small stand-in catalogue service on 127.0.0.1.
#
# Usage: bench/startup.sh [path/to/kelvane] [runs]
# Build a release binary first for meaningful numbers:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF -DKELVANE_BENCH=OFF
#   cmake --build build/release --target kelvane
set -euo pipefail

binary=${1:-build/release/kelvane}
runs=${2:-50}
[[ -x $binary ]] || { echo "no kelvane binary at $binary" >&2; exit 1; }
binary=$(realpath "$binary")

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_STATE_HOME=$work/home/.local/state SHELL=/bin/bash NO_COLOR=1
unset KELVANE_LOG KELVANE_API_KEY KELVANET_API_KEY KELVANE_MODEL KELVANET_MODEL KELVANE_API_BASE_URL KELVANET_API_BASE_URL

# The stand-in: no agent-capabilities endpoint, a two-model /v1/models.
cat >"$work/stand_in.py" <<'PY'
import http.server, json, sys
MODELS = {"object": "list", "data": [
    {"id": "coder-a", "display_name": "Coder A", "is_default": True, "supports_chat": True,
     "supports_tools": True, "available_nodes": 2},
    {"id": "coder-b", "supports_chat": True, "supports_tools": True, "available_nodes": 0}]}
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if self.path.startswith("/v1/models"):
            body, status = json.dumps(MODELS).encode(), 200
        else:
            body, status = b'{"error":"not found"}', 404
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$work/stand_in.py" >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.05; done
port=$(head -n1 "$work/port")
[[ -n $port ]] || { echo "the stand-in did not start" >&2; exit 1; }

# measure LABEL PROGRAM ARGS...: runs the program $runs times, prints mean and
# worst wall time and the worst peak resident set.
measure() {
  local label=$1; shift
  local total_ms=0 worst_ms=0 worst_kb=0
  "$@" >/dev/null 2>&1 || true  # warm the page cache
  for _ in $(seq "$runs"); do
    /usr/bin/time -v -o "$work/time" "$@" >/dev/null 2>&1 || true
    local wall kb ms
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")
    kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
    ms=$(awk -v t="$wall" 'BEGIN { n = split(t, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%d", s * 1000 + 0.5 }')
    total_ms=$((total_ms + ms))
    (( ms > worst_ms )) && worst_ms=$ms
    (( kb > worst_kb )) && worst_kb=$kb
  done
  printf '%-34s mean %5.1f ms  worst %4d ms  peak RSS %6.1f MB  (%d runs)\n' "$label" \
    "$(awk -v t="$total_ms" -v n="$runs" 'BEGIN { print t / n }')" "$worst_ms" \
    "$(awk -v k="$worst_kb" 'BEGIN { print k / 1024 }')" "$runs"
}

# The cost of starting any process here, to read the others against.
measure "/bin/true (baseline)" /bin/true
measure "kelvane --version" "$binary" --version
measure "kelvane status (no key)" "$binary" status
measure "kelvane status (stand-in)" "$binary" status --api-key bench-key --api-base-url "http://127.0.0.1:$port"
echo "targets: --version < 5 ms and < 10 MB; status < 30 ms"
