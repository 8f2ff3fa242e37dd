#!/usr/bin/env bash
# Start-up of the full-screen interface with the background session sync
# on: from the moment the program is started in a detached tmux session to
# the first frame showing the composer, over repeated runs, in a home that
# holds many registered sessions (all sent, so the sync's first pass, which
# starts at once, only lists them). Give two binaries to compare them in
# alternating runs (for example one built before the sync existed):
#
# Usage: bench/interactive_startup.sh BINARY [OTHER_BINARY] [runs] [sessions]
# The figure is the median of the runs, in milliseconds; the target is the
# same figure as without the sync, within 5 %.
set -euo pipefail

first=$(realpath "$1")
second=${2:+$(realpath "$2")}
runs=${3:-20}
sessions=${4:-1000}
command -v tmux >/dev/null || { echo "tmux is needed" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
tmux_session="kv-startup-$$"
cleanup() {
  tmux kill-session -t "$tmux_session" 2>/dev/null || true
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/stand_in.py" <<'PY'
import http.server, itertools, json, threading
CAPS = {"default_model": "m1", "models": [{"id": "m1", "display_name": "Model One", "supports_chat": True,
        "supports_tools": True, "available_nodes": 1}]}
ids = itertools.count(1)
lock = threading.Lock()
counts = {}
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    def log_message(self, *args):
        pass
    def reply(self, status, body):
        body = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def body(self):
        data = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        return json.loads(data) if data.strip() else {}
    def view(self, sid):
        return {"id": sid, "user_id": "u", "project_id": "p", "model": "m1", "api_base_url": "", "cwd": ""}
    def do_GET(self):
        path = self.path.split("?")[0]
        if path.startswith("/v1/agent-capabilities"):
            return self.reply(200, CAPS)
        if path.startswith("/v1/kelvane"):
            return self.reply(200, [])
        self.reply(404, {"error": {"message": "not found"}})
    def do_PATCH(self):
        self.body()
        self.reply(200, self.view(self.path.split("/")[4]))
    def do_POST(self):
        path = self.path.split("?")[0]
        sent = self.body()
        if path == "/v1/kelvane/sessions":
            return self.reply(201, self.view("r_new%d" % next(ids)))
        if path.endswith("/events"):
            sid = path.split("/")[4]
            with lock:
                first = counts.get(sid, 0) + 1
                counts[sid] = first - 1 + len(sent.get("events", []))
                return self.reply(200, {"first_seq": first, "last_seq": counts[sid]})
        if path.startswith("/v1/kelvane"):
            return self.reply(200, {"pushed": 1})
        self.reply(404, {"error": {"message": "not found"}})
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
PY
source "$(dirname "${BASH_SOURCE[0]}")/stand_in.sh"
start_stand_in

# The home: $sessions sessions registered and all sent.
home=$work/home
mkdir -p "$home/work" "$home/.local/share/kelvane/sessions"
python3 - "$home/.local/share/kelvane/sessions" "$sessions" <<'PY'
import json, os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    sid = "%032x" % (i + 1)
    d = os.path.join(root, sid)
    os.makedirs(os.path.join(d, "contexts"))
    at = "2024-05-01T10:00:%02d.000000Z" % (i % 60)
    events = [{"kind": "user_message", "at": at, "content": "hello %d" % i},
              {"kind": "session_closed", "at": at, "reason": "quit"}]
    with open(os.path.join(d, "events.jsonl"), "w") as f:
        for e in events:
            f.write(json.dumps(e) + "\n")
    meta = {"version": 1, "id": sid, "api_base_url": "", "created_at": at, "updated_at": at, "cwd": "/tmp", "model": "m1",
            "title": "hello %d" % i, "event_count": 2, "remote_id": "r%d" % i, "remote_sync_seq": 2,
            "close_reason": "quit"}
    with open(os.path.join(d, "session.json"), "w") as f:
        json.dump(meta, f)
PY

env_line="HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state SHELL=/bin/bash NO_COLOR=1"

# One start: milliseconds from the start to the composer on screen.
one_start() {
  local binary=$1
  rm -f "$work/started"
  tmux new-session -d -s "$tmux_session" -x 160 -y 48 -c "$home/work" \
    "date +%s%N >$work/started; exec env $env_line $binary --api-base-url http://127.0.0.1:$port --api-key k1 --model m1"
  local shown=
  for _ in $(seq 2000); do
    if tmux capture-pane -p -t "$tmux_session" 2>/dev/null | grep -q "Composer"; then
      shown=$(date +%s%N)
      break
    fi
    sleep 0.002
  done
  tmux kill-session -t "$tmux_session" 2>/dev/null || true
  sleep 0.2
  [[ -n $shown && -s $work/started ]] || { echo "the interface did not show" >&2; exit 1; }
  echo $(((shown - $(cat "$work/started")) / 1000))
}

median() { sort -n | awk '{a[NR]=$1} END {printf "%.1f", (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2) / 1000}'; }

one_start "$first" >/dev/null  # warms the page cache and the database
[[ -n $second ]] && one_start "$second" >/dev/null
: >"$work/first.ms"
: >"$work/second.ms"
for _ in $(seq "$runs"); do
  one_start "$first" >>"$work/first.ms"
  [[ -n $second ]] && one_start "$second" >>"$work/second.ms"
done
echo "$1: median $(median <"$work/first.ms") ms to the composer ($runs runs, $sessions sessions)"
if [[ -n $second ]]; then
  echo "$2: median $(median <"$work/second.ms") ms to the composer ($runs runs, $sessions sessions)"
fi
