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

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

unset KELVANE_LOG KELVANE_API_KEY KELVANET_API_KEY KELVANE_MODEL KELVANET_MODEL KELVANE_API_BASE_URL KELVANET_API_BASE_URL
# use_home NAME: a fresh home, so one part's sessions do not weigh on the next.
use_home() {
  export HOME=$work/$1 XDG_CONFIG_HOME=$work/$1/.config XDG_DATA_HOME=$work/$1/.local/share
  export XDG_STATE_HOME=$work/$1/.local/state SHELL=/bin/bash NO_COLOR=1
  mkdir -p "$HOME"
}

# The workspace the runs work in, with ten small files for read_file (a
# repeated read of the same file is refused as a duplicate call).
mkdir -p "$work/workspace"
for n in $(seq 10); do printf 'note %d\nalpha\nbeta\n' "$n" >"$work/workspace/notes$n.txt"; done

# The stand-in. The chat endpoint decides from the request body: a prompt
# that mentions "ten reads" gets read_file calls, one per reply and one file
# each, until ten tool results follow it; every other request gets a one-line answer.
# No agent-capabilities endpoint, so the client falls back to /v1/models.
cat >"$work/stand_in.py" <<'PY'
import http.server, itertools, json, threading, time
MODELS = {"data": [{"id": "m1", "supports_chat": True, "supports_tools": True, "available_nodes": 2}]}
lock = threading.Lock()
ids = itertools.count(1)
event_counts = {}  # remote session id -> events pushed so far

def frame(payload):
    return b"data: " + json.dumps(payload, separators=(",", ":")).encode() + b"\n\n"

def chunk(delta, finish):
    return frame({"choices": [{"index": 0, "delta": delta, "finish_reason": finish}]})

def chat_reply(request):
    messages = request.get("messages", [])
    last_user = max((i for i, m in enumerate(messages) if m.get("role") == "user"), default=-1)
    prompt = messages[last_user].get("content") if last_user >= 0 else ""
    results = sum(1 for m in messages[last_user + 1:] if m.get("role") == "tool")
    if isinstance(prompt, str) and "run a long command" in prompt and results < 1:
        call = {"index": 0, "id": "call_sleep", "type": "function",
                "function": {"name": "bash", "arguments": json.dumps({"command": "echo started; sleep 30"})}}
        return chunk({"tool_calls": [call]}, None) + chunk({}, "tool_calls") + b"data: [DONE]\n\n"
    if isinstance(prompt, str) and "ten reads" in prompt and results < 10:
        call = {"index": 0, "id": "call_%d" % (results + 1), "type": "function",
                "function": {"name": "read_file", "arguments": json.dumps({"path": "notes%d.txt" % (results + 1)})}}
        body = chunk({"tool_calls": [call]}, None) + chunk({}, "tool_calls")
    else:
        body = chunk({"content": "done after %d reads" % results}, None) + chunk({}, "stop")
    return body + b"data: [DONE]\n\n"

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

    def reply(self, status, body, content_type="application/json"):
        if not isinstance(body, bytes):
            body = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stall(self):
        # The first piece of an answer, then nothing until the client goes.
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = chunk({"content": "a partial answ"}, None)
        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.flush()
        try:
            for _ in range(300):
                time.sleep(0.1)
                self.wfile.write(b"1\r\n\n\r\n")
                self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True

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

    def session_path(self):
        parts = self.path.split("?")[0].split("/")  # "", v1, kelvane, sessions, id, [what]
        return (parts[4] if len(parts) > 4 else None), (parts[5] if len(parts) > 5 else None)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/v1/models":
            return self.reply(200, MODELS)
        if path == "/v1/kelvane/global-state" or path == "/v1/kelvane/sessions":
            return self.reply(200, [])
        if path.startswith("/v1/kelvane/sessions/"):
            sid, what = self.session_path()
            return self.reply(200, [] if what else session_view(sid))
        self.reply(404, {"error": "not found"})

    def do_PATCH(self):
        self.body()
        sid, _ = self.session_path()
        self.reply(200, session_view(sid))

    def do_POST(self):
        path = self.path.split("?")[0]
        sent = self.body()
        if path == "/v1/chat/completions":
            if "stall" in json.dumps(sent.get("messages", [])[-1:]):
                return self.stall()
            return self.reply(200, chat_reply(sent), "text/event-stream")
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
                return self.reply(200, {"pushed": len(sent.get("handles" if what == "context-handles" else "artifacts", []))})
        self.reply(404, {"error": "not found"})

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
PY
source "$(dirname "${BASH_SOURCE[0]}")/stand_in.sh"
start_stand_in

# The runner: starts the program RUNS times (after WARMUP unmeasured runs)
# from a small C process with the workspace as its working directory, and
# prints one line per measured run: wall ms, CPU ms (user + system) and peak
# RSS in kB, read from wait4(). The child's output goes to OUT (the last
# run's is kept); a run that fails stops the benchmark with that output, as
# its numbers would mean nothing.
cat >"$work/measure.c" <<'C'
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double ms(struct timeval t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const char* out = argv[1];
  int runs = atoi(argv[2]);
  int warmup = atoi(argv[3]);
  for (int i = -warmup; i < runs; ++i) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      execv(argv[4], argv + 4);
      _exit(127);
    }
    int status;
    struct rusage u;
    wait4(pid, &status, 0, &u);
    clock_gettime(CLOCK_MONOTONIC, &b);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "%s failed (status %d):\n", argv[4], status);
      FILE* f = fopen(out, "r");
      char line[4096];
      while (f && fgets(line, sizeof line, f)) fputs(line, stderr);
      return 1;
    }
    if (i < 0) continue;  // warms the page cache
    printf("%.3f %.3f %ld\n", (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6,
           ms(u.ru_utime) + ms(u.ru_stime), u.ru_maxrss);
  }
  return 0;
}
C
cc -O2 -o "$work/measure" "$work/measure.c"

# run_kelvane OUT RUNS WARMUP ARGS...: measured kelvane runs in the workspace.
run_kelvane() {
  local out=$1 n=$2 warm=$3
  shift 3
  (cd "$work/workspace" &&
    "$work/measure" "$out" "$n" "$warm" "$binary" --api-base-url "http://127.0.0.1:$port" --api-key bench-key "$@")
}
# median COLUMN < lines: the median of one column of the runner's lines.
median() {
  awk -v c="$1" '{ print $c }' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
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
