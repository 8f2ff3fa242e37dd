#!/usr/bin/env bash
# The turn benchmark kit's scenarios for one or more kelvane binaries and the
# kit's floor agent, interleaved: each round runs every scenario once for each
# agent (after one warm-up run each), so that a change in the machine's load
# between them falls on all of them. Prints each agent's medians, kelvane's
# ratios to the floor, and the cost of one extra tool round trip: the kit's
# (ten-reads - hello) / 10 over the medians, and the same cost read off the
# stand-in's log of each ten-reads run (first chat request to eleventh).
# Usage: bench/kit_interleaved.sh path/to/kelvane [path/to/other/kelvane ...]
#   ROUNDS  rounds (default 10)
#   OUT     where the kit's results go (default a new temporary directory)
#   KIT     the kit's directory (default /work/shared/bench-kit)
set -euo pipefail
(($# > 0)) || { echo "usage: kit_interleaved.sh path/to/kelvane [path/to/other/kelvane ...]" >&2; exit 1; }
binaries=()
for b in "$@"; do binaries+=("$(realpath "$b")"); done
rounds=${ROUNDS:-10}
out=${OUT:-$(mktemp -d)}
kit=${KIT:-/work/shared/bench-kit}
scenarios=(hello read-then-answer ten-reads)
mkdir -p "$out"
# job NAME AGENT BIN SCENARIO ROUND: one run of the kit.
job() {
  python3 "$kit/bench.py" --agent "$2" --bin "$3" --scenario "$4" --no-version --runs 1 --warmup 1 \
    --out "$out/$5-$1-$4" >/dev/null 2>"$out/$5-$1-$4.log" ||
    { echo "$1 $4 failed:" >&2; cat "$out/$5-$1-$4.log" >&2; exit 1; }
}
for ((r = 1; r <= rounds; r++)); do
  for s in "${scenarios[@]}"; do
    for i in "${!binaries[@]}"; do job "k$i" kelvane "${binaries[$i]}" "$s" "$r"; done
    job floor selftest /usr/bin/python3 "$s" "$r"
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); results in $out"
python3 - "$out" "${#binaries[@]}" "${binaries[@]}" <<'PY'
import glob, json, os, statistics, sys
out, n = sys.argv[1], int(sys.argv[2])
names = sys.argv[3:3 + n]
scenarios = ["hello", "read-then-answer", "ten-reads"]

def walls(agent, s):
    values = []
    for d in glob.glob(os.path.join(out, f"*-{agent}-{s}")):
        for job in json.load(open(os.path.join(d, "results.json")))["jobs"]:
            values += [r["wall_ms"] for r in job["rows"] if r["ok"] and not r.get("warmup")]
    return values

def medians(agent):
    return {s: statistics.median(walls(agent, s)) for s in scenarios}

def served_trips(agent):
    """Per measured ten-reads run: the stand-in's own log, from the first chat
    request's arrival to the eleventh's, over ten. Free of the start-up's
    spread, which the difference of two whole runs carries."""
    values = []
    for d in glob.glob(os.path.join(out, f"*-{agent}-ten-reads")):
        runs = []
        for line in open(os.path.join(d, "ten-reads", "requests.jsonl")):
            entry = json.loads(line)
            if not entry.get("path", "").endswith("/chat/completions"):
                continue
            if entry.get("n_messages") == 2:  # a run's first request
                runs.append([])
            if runs:
                runs[-1].append(entry["t_recv"])
        if runs and len(runs[-1]) == 11:  # the last run is the measured one
            values.append((runs[-1][-1] - runs[-1][0]) * 100)  # s / 10 in ms
    return values

floor = medians("floor")
floor_trip = (floor["ten-reads"] - floor["hello"]) / 10
floor_served = served_trips("floor")
print(f"{'agent':<12} " + " ".join(f"{s:>22}" for s in scenarios) + f" {'per round trip':>22}"
      + f" {'on the stand-in (median, mean)':>36}")
print(f"{'floor':<12} " + " ".join(f"{floor[s]:>19.1f} ms" for s in scenarios) + f" {floor_trip:>19.2f} ms"
      + f" {statistics.median(floor_served):>15.2f} {statistics.mean(floor_served):>6.2f} ms")
for i, name in enumerate(names):
    k = medians(f"k{i}")
    trip = (k["ten-reads"] - k["hello"]) / 10
    served = served_trips(f"k{i}")
    cells = " ".join(f"{k[s]:>9.1f} ms ({k[s] / floor[s]:.2f}x)" for s in scenarios)
    median, mean = statistics.median(served), statistics.mean(served)
    print(f"{'kelvane ' + str(i):<12} {cells} {trip:>9.2f} ms ({trip / floor_trip:.2f}x)"
          f" {median:>6.2f} ({median / statistics.median(floor_served):.2f}x)"
          f" {mean:>5.2f} ms ({mean / statistics.mean(floor_served):.2f}x)   {name}")
PY
