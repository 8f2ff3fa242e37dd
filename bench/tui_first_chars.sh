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

work=$(mktemp -d)
tmux_session="kelvane-first-chars-$$"
# A tmux server of its own, started from here (and so on this script's CPUs).
tmux() { command tmux -L "$tmux_session" "$@"; }
server_pid=
cleanup() {
  tmux kill-server 2>/dev/null || true
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

home=$work/home
mkdir -p "$home/work"

# The stand-in. A prompt "p07" is answered "ANSWER-07" at once, then the
# end of the answer 300 ms later. Every request is logged with its arrival
# time to $work/requests.
cat >"$work/stand_in.py" <<'PY'
import http.server, itertools, json, os, sys, threading, time
LOG = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "requests"), "a", buffering=1)
CAPS = {"default_model": "m1", "aliases": [],
        "models": [{"id": "m1", "name": "Model One", "supports_tools": True, "supports_streaming": True}]}
lock = threading.Lock()
ids = itertools.count(1)
event_counts = {}

def frame(payload):
    return b"data: " + json.dumps(payload, separators=(",", ":")).encode() + b"\n\n"

def chunk(delta, finish):
    return frame({"choices": [{"index": 0, "delta": delta, "finish_reason": finish}]})

def session_view(sid, sent=None):
    view = {"id": sid, "user_id": "u", "project_id": "p", "model": "m1", "api_base_url": "",
            "cwd": "", "title": None, "event_count": 0, "last_event_seq": 0,
            "created_at_unix": 1700000000, "updated_at_unix": 1700000000}
    for key in ("model", "model_display_name", "api_base_url", "cwd"):
        if sent and key in sent:
            view[key] = sent[key]
    return view

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_request(self, *args):
        LOG.write("%.6f %s %s\n" % (time.monotonic(), self.command, self.path.split("?")[0]))

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        if not isinstance(body, bytes):
            body = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                data += self.rfile.read(size)
                self.rfile.readline()
                if size == 0:
                    break
        else:
            data = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        return json.loads(data) if data.strip() else {}

    def stream_answer(self, sent):
        messages = sent.get("messages", [])
        users = [m for m in messages if m.get("role") == "user"]
        prompt = users[-1].get("content", "") if users else ""
        mark = prompt[1:] if isinstance(prompt, str) and prompt.startswith("p") else "?"
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        def send(data):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
        send(chunk({"content": "ANSWER-%s" % mark}, None))
        LOG.write("%.6f SENT first piece\n" % time.monotonic())
        time.sleep(0.3)
        send(chunk({"content": " and the rest"}, None) + chunk({}, "stop") + b"data: [DONE]\n\n")
        send(b"")

    def session_path(self):
        parts = self.path.split("?")[0].split("/")
        return (parts[4] if len(parts) > 4 else None), (parts[5] if len(parts) > 5 else None)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path.startswith("/v1/agent-capabilities"):
            return self.reply(200, CAPS)
        if path == "/v1/kelvane/global-state" or path == "/v1/kelvane/sessions":
            return self.reply(200, [])
        if path.startswith("/v1/kelvane/sessions/"):
            sid, what = self.session_path()
            return self.reply(200, [] if what else session_view(sid))
        self.reply(404, {"error": {"message": "not found"}})

    def do_PATCH(self):
        self.body()
        sid, _ = self.session_path()
        self.reply(200, session_view(sid))

    def do_POST(self):
        path = self.path.split("?")[0]
        sent = self.body()
        if path == "/v1/chat/completions":
            return self.stream_answer(sent)
        if path == "/v1/kelvane/sessions":
            return self.reply(201, session_view("r%d" % next(ids), sent))
        if path == "/v1/kelvane/global-state":
            return self.reply(200, {"pushed": len(sent.get("entries", []))})
        if path.startswith("/v1/kelvane/sessions/"):
            sid, what = self.session_path()
            if what == "events":
                with lock:
                    first = event_counts.get(sid, 0) + 1
                    event_counts[sid] = first - 1 + len(sent.get("events", []))
                    last = event_counts[sid]
                return self.reply(200, {"first_seq": first, "last_seq": last})
            if what in ("context-handles", "artifacts"):
                return self.reply(200, {"pushed": 0})
        self.reply(404, {"error": {"message": "not found"}})

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
PY
source "$(dirname "${BASH_SOURCE[0]}")/stand_in.sh"
start_stand_in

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

env_line="HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state SHELL=/bin/bash"
tmux new-session -d -s "$tmux_session" -x 160 -y 48 -c "$home/work" \
  "env $env_line $binary --api-base-url http://127.0.0.1:$port --api-key k1 --model m1"
for _ in $(seq 200); do
  tmux capture-pane -p -t "$tmux_session" | grep -q "Composer" && break
  sleep 0.05
done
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
