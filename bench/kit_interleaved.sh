#!/usr/bin/env bash
# The turn benchmark kit's scenarios for kelvane and the kit's floor agent,
# interleaved: each round runs every scenario once for each agent (after one
# warm-up run), so that a change in the machine's load between them falls on
# both. Prints the medians, kelvane's ratio to the floor, and the cost of one
# extra tool round trip ((ten-reads - hello) / 10) for each.
# Usage: bench/kit_interleaved.sh path/to/kelvane [rounds] [out-dir]
#   KIT   the kit's directory (default /work/shared/bench-kit)
set -euo pipefail
binary=$(realpath "${1:?usage: kit_interleaved.sh path/to/kelvane [rounds] [out-dir]}")
rounds=${2:-10}
out=${3:-$(mktemp -d)}
kit=${KIT:-/work/shared/bench-kit}
scenarios=(hello read-then-answer ten-reads)
mkdir -p "$out"
for ((r = 1; r <= rounds; r++)); do
  for s in "${scenarios[@]}"; do
    python3 "$kit/bench.py" --agent kelvane --bin "$binary" --scenario "$s" --no-version --runs 1 --warmup 1 \
      --out "$out/$r-kelvane-$s" >/dev/null 2>"$out/$r-kelvane-$s.log" ||
      { echo "kelvane $s failed:" >&2; cat "$out/$r-kelvane-$s.log" >&2; exit 1; }
    python3 "$kit/bench.py" --agent selftest --bin /usr/bin/python3 --scenario "$s" --no-version --runs 1 \
      --warmup 1 --out "$out/$r-floor-$s" >/dev/null 2>"$out/$r-floor-$s.log" ||
      { echo "floor $s failed:" >&2; cat "$out/$r-floor-$s.log" >&2; exit 1; }
  done
done
python3 - "$out" "${scenarios[@]}" <<'PY'
import glob, json, os, statistics, sys
out, scenarios = sys.argv[1], sys.argv[2:]
def walls(agent, s):
    values = []
    for d in glob.glob(os.path.join(out, f"*-{agent}-{s}")):
        for job in json.load(open(os.path.join(d, "results.json")))["jobs"]:
            values += [r["wall_ms"] for r in job["rows"] if r["ok"] and not r.get("warmup")]
    return values
med = {}
print(f"{'scenario':<18} {'kelvane ms':>11} {'floor ms':>9} {'ratio':>6}   (runs)")
for s in scenarios:
    k, f = walls("kelvane", s), walls("floor", s)
    med[s] = (statistics.median(k), statistics.median(f))
    print(f"{s:<18} {med[s][0]:>11.1f} {med[s][1]:>9.1f} {med[s][0] / med[s][1]:>6.2f}   ({len(k)}, {len(f)})")
if "hello" in med and "ten-reads" in med:
    rk = (med["ten-reads"][0] - med["hello"][0]) / 10
    rf = (med["ten-reads"][1] - med["hello"][1]) / 10
    print(f"{'per round trip':<18} {rk:>11.2f} {rf:>9.2f} {rk / rf if rf else float('nan'):>6.2f}")
PY
