#!/usr/bin/env bash
# Cost of an agentic run (`kelvane run --agentic`) of three workers on a
# generated git repository of 10 000 files, against a chat service that
# answers at once: each worker writes one file through write_file, then says
# it is done; the repository's verification is `make test`, whose recipe is
# `true`.
#   agentic run            wall of the whole process   target <= 2x by hand
#   by hand                one bash script doing the same git work: three
#                          `git worktree add`, a file written in each,
#                          `git status --porcelain`, `git diff`,
#                          `git worktree remove` (and the branch deleted)
#   copy isolation         a worker's workspace made in a plain directory of
#                          the same 10 000 files (no git), read from the
#                          run's stored events                target <= 1.5x cp -a
#   code map               bench/code_map_bench, BM_BuildCodeMap target < 100 ms
# and the split of the run's time (workspace, controller, verification, diff,
# merge, code map, package), read from the timestamps the run stores: the
# events of its own session and of the workers' sessions, and the creation
# times of its artifacts (merge, code map, trust report, package, run report).
#
# The figures compared are measured alternately, so that a change in the
# load of the machine does not show as a difference. Medians of RUNS runs.
#
# Usage: bench/agentic_run.sh [path/to/kelvane] [runs] [path/to/code_map_bench]
#   runs   measured runs of each kind (default 5)
# Build a release binary first, and run it on cores of its own:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF
#   cmake --build build/release --target kelvane code_map_bench
#   taskset -c 2-5 bench/agentic_run.sh build/release/kelvane
set -euo pipefail

binary=${1:-build/release/kelvane}
runs=${2:-5}
map_bench=${3:-$(dirname "$binary")/bench/code_map_bench}
[[ -x $binary ]] || { echo "no kelvane binary at $binary" >&2; exit 1; }
binary=$(realpath "$binary")
[[ ! -x $map_bench ]] || map_bench=$(realpath "$map_bench")

source "$(dirname "${BASH_SOURCE[0]}")/stand_in.sh"
bench_begin
export GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid
# fresh_home NAME [parallel_agent_limit]: a fresh home, so that one run's
# sessions and artifacts do not weigh on the next.
fresh_home() {
  use_home "home-$1"
  rm -rf "$HOME"
  mkdir -p "$XDG_CONFIG_HOME/kelvane"
  printf '%s\n' 'model = "m1"' 'safety_mode = "autonomous"' 'interaction_mode = "apply"' \
    "parallel_agent_limit = ${2:-3}" 'auto_merge_safe = true' >"$XDG_CONFIG_HOME/kelvane/config.toml"
}
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

# The repository: 10 000 files in 100 directories, a quarter of them Python
# sources with a few definitions, committed.
repo=$work/repo
python3 - "$repo" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    path = os.path.join(root, "pkg", "p%d" % d)
    os.makedirs(path)
    for f in range(100):
        source = f % 4 == 0
        with open(os.path.join(path, "m%d%s" % (f, ".py" if source else ".txt")), "w") as out:
            for l in range(40):
                out.write("%s%d(x): return x\n" % ("def f" if source and l % 8 == 0 else "    value_", l))
with open(os.path.join(root, "Makefile"), "w") as out:
    out.write("test:\n\t@true\n")
PY
git -C "$repo" init -q .
git -C "$repo" add -A
git -C "$repo" commit -q -m initial
# The plain directory for the copy isolation: the same files, no git.
plain=$work/plain
mkdir -p "$plain"
cp -a "$repo/pkg" "$repo/Makefile" "$plain/"

# The stand-in. A chat request whose last message is a tool result gets
# "Done."; any other gets a write_file call of feature.txt.
cat >"$work/replies.py" <<'PY'
import json
from stand_in import DONE, chunk

def chat(handler, request):
    messages = request.get("messages", [])
    if messages and messages[-1].get("role") == "tool":
        return chunk({"content": "Done."}, None) + chunk({}, "stop") + DONE
    call = {"index": 0, "id": "call_feature", "type": "function",
            "function": {"name": "write_file", "arguments": json.dumps({"path": "feature.txt", "content": "feature\n"})}}
    return chunk({"tool_calls": [call]}, None) + chunk({}, "tool_calls") + DONE
PY
start_stand_in "$work/replies.py"

# split HOME T0_NS T1_NS: one line of the run's phases in ms, on the path of
# the worker that finished last (the run waits for every worker):
#   start      process start to the first worker preparing its workspace
#   workspace  its workspace made (git worktree or copy), its session opened
#   controller its model loop: the turn that writes the file
#   profile    the workspace's repository profile learned (the verification
#              command chosen)
#   verify     the verification command(s) run
#   diff       changed files, diff, diff stats and risk collected and stored
#   merge      the auto-merge of the first safe worker
#   map        the code map of the source built and stored
#   trust      the trust report
#   package    the pull-request package
#   cleanup    the workers' git worktrees and branches removed
#   close      the run report stored, the session closed, the process ended
# then the copy isolation alone of each worker in the same order.
cat >"$work/split.py" <<'PY'
import datetime, glob, json, os, sqlite3, sys
home, t0, t1 = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = os.path.join(home, ".local/share/kelvane")
def ns(text):
    text = text.replace("Z", "+00:00")
    head, _, rest = text.partition(".")
    frac, tz = rest[:-6], rest[-6:]
    base = datetime.datetime.fromisoformat(head + tz)
    return int(base.timestamp()) * 10**9 + int(frac.ljust(9, "0")[:9])
sessions = {}
for path in glob.glob(os.path.join(data, "sessions/*/events.jsonl")):
    with open(path) as f:
        sessions[os.path.basename(os.path.dirname(path))] = [json.loads(line) for line in f if line.strip()]
parent = next(events for events in sessions.values()
              if any(e["kind"] == "agentic_workstream_updated" for e in events))
updates = {}
for e in parent:
    if e["kind"] == "agentic_workstream_updated":
        updates.setdefault(e["workstream_id"], {})[e["status"]] = ns(e["at"])
db = sqlite3.connect(os.path.join(data, "state.sqlite"))
artifacts = {}
for kind, created, payload in db.execute("select kind, created_at, payload_json from agentic_artifacts"):
    artifacts.setdefault(kind, []).append((ns(created), json.loads(payload)))
run = artifacts["run_report"][0][1]
def final(ws):
    u = updates[ws["id"]]
    return max(t for s, t in u.items() if s not in ("preparing", "running", "merged"))
workers = sorted(run["workstreams"], key=final)
last = workers[-1]
u = updates[last["id"]]
assistant = max(ns(e["at"]) for e in sessions[last["session_id"]] if e["kind"] == "assistant_message")
runs = last.get("verification_runs", [])
verify_ms = sum(r["duration_ms"] for r in runs)
verify_end = max(ns(r["at"]) for r in runs) if runs else assistant
verify_start = verify_end - verify_ms * 10**6
first_prep = min(updates[w["id"]]["preparing"] for w in workers)
end_workers = final(last)
merged = artifacts["merge"][0][0] if "merge" in artifacts else end_workers
code_map = artifacts["code_map"][-1][0]
trust = artifacts["trust_report"][0][0]
package = artifacts["pr_package"][0][0]
report = artifacts["run_report"][0][0]
ms = lambda a, b: (b - a) / 1e6
phases = [ms(t0, first_prep), ms(u["preparing"], u["running"]), ms(u["running"], assistant),
          ms(assistant, verify_start), verify_ms, ms(verify_end, end_workers), ms(end_workers, merged),
          ms(merged, code_map), ms(code_map, trust), ms(trust, package), ms(package, report), ms(report, t1)]
copies = [ms(updates[w["id"]]["preparing"], updates[w["id"]]["running"]) for w in workers]
print(" ".join("%.1f" % p for p in phases + copies))
PY
phase_names=(start workspace controller profile verify diff merge map trust package cleanup close)

# agentic DIR OUT SPLIT: one run of `kelvane run --agentic` in DIR in the
# current home; appends its wall ms to OUT.txt and its phases to SPLIT.
agentic() {
  local t0 t1
  t0=$(date +%s%N)
  (cd "$1" && "$binary" --api-base-url "http://127.0.0.1:$port" --api-key bench-key \
    run --agentic "Add the feature." >"$2.out" 2>&1) ||
    { echo "the agentic run failed:" >&2; cat "$2.out" >&2; exit 1; }
  t1=$(date +%s%N)
  grep -q "^agentic> merged in" "$2.out" || { echo "no worker merged:" >&2; cat "$2.out" >&2; exit 1; }
  echo $(((t1 - t0) / 1000000)) >>"$2.txt"
  python3 "$work/split.py" "$HOME" "$t0" "$t1" >>"$3"
}
# The merge leaves feature.txt in the source; the next run starts clean.
reset_sources() {
  git -C "$repo" clean -fdq
  git -C "$repo" checkout -q .
  rm -f "$plain/feature.txt"
  [[ -z $(git -C "$repo" branch --list 'kelvane-*') ]] || { echo "worktree branches left behind" >&2; exit 1; }
}

# The same git work by hand, in one script.
cat >"$work/by_hand.sh" <<'HAND'
set -e
cd "$1"
for n in 1 2 3; do git worktree add -q -b by-hand-$n "$2/by-hand-$n" HEAD; done
for n in 1 2 3; do
  echo feature >"$2/by-hand-$n/feature.txt"
  git -C "$2/by-hand-$n" status --porcelain >/dev/null
  git -C "$2/by-hand-$n" diff >/dev/null
done
for n in 1 2 3; do
  git worktree remove --force "$2/by-hand-$n"
  git branch -q -D by-hand-$n
done
HAND
by_hand() {
  local t0
  t0=$(date +%s%N)
  bash "$work/by_hand.sh" "$repo" "$work" || { echo "the git work by hand failed" >&2; exit 1; }
  ms_since "$t0" >>"$work/hand.txt"
}
copy_by_cp() {
  local t0
  rm -rf "$work/cp-copy"
  t0=$(date +%s%N)
  cp -a "$plain" "$work/cp-copy"
  ms_since "$t0" >>"$work/cp.txt"
  rm -rf "$work/cp-copy"
}

ratio() { echo "$1 $2" | awk '{ printf "%.2f", $1 / $2 }'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)   cores: $(nproc)   runs: $runs"
# One unmeasured round warms the page cache; then the kinds alternate.
for ((i = 0; i <= runs; i++)); do
  sink=$([[ $i == 0 ]] && echo "$work/warm" || echo "$work")
  mkdir -p "$sink"
  reset_sources
  fresh_home git
  agentic "$repo" "$sink/agentic" "$sink/split.txt"
  reset_sources
  if [[ $i == 0 ]]; then bash "$work/by_hand.sh" "$repo" "$work" >/dev/null; else by_hand; fi
  fresh_home copy 1
  agentic "$plain" "$sink/copyrun" "$sink/copysplit.txt"
  grep -q "safe=true" "$sink/copyrun.out" || { echo "the copy run:" >&2; cat "$sink/copyrun.out" >&2; exit 1; }
  reset_sources
  if [[ $i == 0 ]]; then cp -a "$plain" "$work/cp-copy" && rm -rf "$work/cp-copy"; else copy_by_cp; fi
done

run_ms=$(median 1 <"$work/agentic.txt")
hand_ms=$(median 1 <"$work/hand.txt")
printf '%-34s wall median %7.1f ms   (runs: %s)\n' "agentic run, 3 workers, 10k files" "$run_ms" "$(tr '\n' ' ' <"$work/agentic.txt")"
printf '%-34s wall median %7.1f ms   (runs: %s)\n' "same git work by hand" "$hand_ms" "$(tr '\n' ' ' <"$work/hand.txt")"
printf '%-34s %.2fx                                   target <= 2x\n' "agentic run / by hand" "$(ratio "$run_ms" "$hand_ms")"
# The copy run has one worker: its workspace phase is the copy (and the
# opening of the worker's session, a few ms).
copy_ms=$(median 13 <"$work/copysplit.txt")
cp_ms=$(median 1 <"$work/cp.txt")
printf '%-34s median %7.1f ms   (runs: %s)\n' "copy isolation of 10k files" "$copy_ms" "$(awk '{ printf "%s ", $13 }' "$work/copysplit.txt")"
printf '%-34s median %7.1f ms   (runs: %s)\n' "cp -a of the same directory" "$cp_ms" "$(tr '\n' ' ' <"$work/cp.txt")"
printf '%-34s %.2fx                                   target <= 1.5x\n' "copy isolation / cp -a" "$(ratio "$copy_ms" "$cp_ms")"
echo
echo "split of the agentic run (medians, ms; the path of the worker that finished last):"
for ((c = 1; c <= ${#phase_names[@]}; c++)); do
  printf '  %-11s %7.1f\n' "${phase_names[c - 1]}" "$(median "$c" <"$work/split.txt")"
done
printf '  %-11s %7.1f   (workspace of each worker, first to last: %s)\n' "sum" \
  "$(awk -v n=${#phase_names[@]} '{ s = 0; for (c = 1; c <= n; c++) s += $c; print s }' "$work/split.txt" | median 1)" \
  "$(for c in 13 14 15; do median "$c" <"$work/split.txt"; done | tr '\n' ' ')"
echo
if [[ -x $map_bench ]]; then
  echo "code map (bench/code_map_bench, target BM_BuildCodeMap < 100 ms):"
  KELVANE_BENCH_DIR=$work "$map_bench" --benchmark_filter='BM_BuildCodeMap/|BM_Sample' --benchmark_repetitions="$runs" \
    --benchmark_report_aggregates_only=true >"$work/map.txt" 2>&1 ||
    { echo "code_map_bench failed:" >&2; cat "$work/map.txt" >&2; exit 1; }
  grep -E '_median ' "$work/map.txt"
else
  echo "no code_map_bench at $map_bench: the code map was not measured apart" >&2
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
