#!/usr/bin/env bash
# Start-up cost of the kelvane binary: wall time, CPU time (user + system)
# and peak resident memory of each run, over repeated runs.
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
    disable_nagle_algorithm = True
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
source "$(dirname "${BASH_SOURCE[0]}")/stand_in.sh"
start_stand_in

# The runner: starts the program $runs times (after one warm-up run) from a
# small C process and reads each child's resource usage from wait4(), which
# has microsecond resolution. CPU time (user + system) is the figure to trust
# on a busy machine; wall time grows with the load of other processes.
cat >"$work/measure.c" <<'C'
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}
static double ms(struct timeval t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

int main(int argc, char** argv) {
  const char* label = argv[1];
  int runs = atoi(argv[2]);
  double* wall = calloc(runs, sizeof(double));
  double* cpu = calloc(runs, sizeof(double));
  long peak_kb = 0;
  for (int i = -1; i < runs; ++i) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execv(argv[3], argv + 3);
      _exit(127);
    }
    int status;
    struct rusage u;
    wait4(pid, &status, 0, &u);
    clock_gettime(CLOCK_MONOTONIC, &b);
    if (i < 0) continue;  // warms the page cache
    wall[i] = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    cpu[i] = ms(u.ru_utime) + ms(u.ru_stime);
    if (u.ru_maxrss > peak_kb) peak_kb = u.ru_maxrss;
  }
  double wsum = 0, csum = 0;
  for (int i = 0; i < runs; ++i) wsum += wall[i], csum += cpu[i];
  qsort(wall, runs, sizeof(double), cmp);
  qsort(cpu, runs, sizeof(double), cmp);
  printf("%-27s wall mean %6.1f median %6.1f ms | cpu mean %5.1f median %5.1f ms | peak RSS %5.1f MB (%d runs)\n",
         label, wsum / runs, wall[runs / 2], csum / runs, cpu[runs / 2], peak_kb / 1024.0, runs);
  return 0;
}
C
cc -O2 -o "$work/measure" "$work/measure.c"

# measure LABEL PROGRAM ARGS...
measure() {
  local label=$1; shift
  "$work/measure" "$label" "$runs" "$@"
}

# The cost of starting any process here, to read the others against.
measure "/bin/true (baseline)" /bin/true
measure "kelvane --version" "$binary" --version
measure "kelvane status (no key)" "$binary" status
measure "kelvane status (stand-in)" "$binary" status --api-key bench-key --api-base-url "http://127.0.0.1:$port"
echo "targets: --version < 5 ms and < 10 MB; status < 30 ms"
