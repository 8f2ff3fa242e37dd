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

work=$(mktemp -d)
tmux_session="kelvane-idle-$$"
server_pid=
cleanup() {
  tmux kill-session -t "$tmux_session" 2>/dev/null || true
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

home=$work/home
mkdir -p "$home/work"

# The stand-in: one model on /v1/agent-capabilities; everything else 404.
cat >"$work/stand_in.py" <<'PY'
import http.server, json
CAPS = {"default_model": "m1", "aliases": [],
        "models": [{"id": "m1", "name": "Model One", "supports_tools": True, "supports_streaming": True}]}
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        # Drain the request's body: the connection is kept alive, and a body
        # left unread would be taken for the start of the next request.
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                self.rfile.read(size)
                self.rfile.readline()
                if size == 0:
                    break
        else:
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path.startswith("/v1/agent-capabilities"):
            body, status = json.dumps(CAPS).encode(), 200
        else:
            body, status = b'{"error":{"message":"not found"}}', 404
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = answer
    do_POST = answer
    do_PATCH = answer
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
source "$(dirname "${BASH_SOURCE[0]}")/stand_in.sh"
start_stand_in

env_line="HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share SHELL=/bin/bash"
tmux new-session -d -s "$tmux_session" -x 160 -y 48 -c "$home/work" \
  "env $env_line $binary --api-base-url http://127.0.0.1:$port --api-key k1 --model m1"

# The program is the pane's process; give it time to take the screen over.
pid=$(tmux display-message -p -t "$tmux_session" '#{pane_pid}')
for _ in $(seq 100); do
  tmux capture-pane -p -t "$tmux_session" | grep -q . && break
  sleep 0.05
done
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
