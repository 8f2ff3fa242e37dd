#!/usr/bin/env bash
# The turn benchmark kit's scenarios for one or more kelvane binaries and the
# kit's floor agent, interleaved: each round runs every scenario once for each
# agent (after one warm-up run each), so that a change in the machine's load
# between them falls on all of them. Prints each agent's medians, kelvane's
# ratios to the floor, and the cost of one extra tool round trip
# ((ten-reads - hello) / 10) for each.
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

floor = medians("floor")
floor_trip = (floor["ten-reads"] - floor["hello"]) / 10
print(f"{'agent':<12} " + " ".join(f"{s:>22}" for s in scenarios) + f" {'per round trip':>22}")
print(f"{'floor':<12} " + " ".join(f"{floor[s]:>19.1f} ms" for s in scenarios) + f" {floor_trip:>19.2f} ms")
for i, name in enumerate(names):
    k = medians(f"k{i}")
    trip = (k["ten-reads"] - k["hello"]) / 10
    cells = " ".join(f"{k[s]:>9.1f} ms ({k[s] / floor[s]:.2f}x)" for s in scenarios)
    print(f"{'kelvane ' + str(i):<12} {cells} {trip:>9.2f} ms ({trip / floor_trip:.2f}x)   {name}")
PY
