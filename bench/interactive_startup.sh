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

source "$(dirname "${BASH_SOURCE[0]}")/stand_in.sh"
bench_begin
use_tmux kv-startup
start_stand_in --capabilities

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

# One start: milliseconds from the start to the composer on screen.
one_start() {
  rm -f "$work/started"
  start_interface "date +%s%N >$work/started; exec $(interface_command "$1" NO_COLOR=1)"
  local shown=
  wait_for_screen Composer 2000 0.002 && shown=$(date +%s%N)
  tmux kill-session -t "$tmux_session" 2>/dev/null || true
  sleep 0.2
  [[ -n $shown && -s $work/started ]] || { echo "the interface did not show" >&2; exit 1; }
  echo $(((shown - $(cat "$work/started")) / 1000))
}

median_ms() { median 1 | awk '{ printf "%.1f", $1 / 1000 }'; }

one_start "$first" >/dev/null  # warms the page cache and the database
[[ -n $second ]] && one_start "$second" >/dev/null
: >"$work/first.ms"
: >"$work/second.ms"
for _ in $(seq "$runs"); do
  one_start "$first" >>"$work/first.ms"
  [[ -n $second ]] && one_start "$second" >>"$work/second.ms"
done
echo "$1: median $(median_ms <"$work/first.ms") ms to the composer ($runs runs, $sessions sessions)"
if [[ -n $second ]]; then
  echo "$2: median $(median_ms <"$work/second.ms") ms to the composer ($runs runs, $sessions sessions)"
fi
