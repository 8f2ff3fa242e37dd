#!/usr/bin/env bash
# Checks that every source and test file compiles alone. The CI builds merge
# sources into batches, where a file that forgot an include still compiles
# because an earlier file of its batch brought the header in; here each file
# is only parsed and checked (-fsyntax-only) with its own flags, no code made.
#   scripts/check_compile_alone.sh [build-dir]   (default build/alone)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/alone}
bash "$root/scripts/setup.sh"
# A configure is enough: the compile commands are all this needs.
cmake -S "$root" -B "$dir" -G Ninja -DKELVANE_UNITY=OFF -DKELVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-O0 >/dev/null
python3 - "$dir/compile_commands.json" <<'PY' | xargs -0 -P "$(nproc)" -n 1 bash -c 'eval "$0" || exit 255'
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    args = shlex.split(entry["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT"):
            skip = True
            continue
        if a in ("-c", "-MD"):
            continue
        out.append(a)
    out.append("-fsyntax-only")
    sys.stdout.write("cd %s && %s\0" % (shlex.quote(entry["directory"]), shlex.join(out)))
PY
echo "every file compiles alone"
