#!/usr/bin/env bash
# Checks that source, test and benchmark files compile alone. The CI builds merge the
# sources of a folder into batches, where a file that forgot an include
# still compiles because an earlier file of its batch brought the header in;
# here each file is only parsed and checked (-fsyntax-only) with its own
# flags, and no code is made.
#   scripts/check_compile_alone.sh              every file
#   scripts/check_compile_alone.sh --since REV  only the files that a change
#       since REV can break: those changed, and those that include (at any
#       depth) a header that changed. Finding them costs a preprocessor pass.
#       A change to the build files (flags, include paths) or to the setup
#       script (compiler, libraries) since REV checks every file.
#   scripts/check_compile_alone.sh --record  checks what changed since the
#       commit named in .ci/compiled-alone-at (every file when it names none
#       of this branch's commits) and, when all pass, writes HEAD there, to be
#       committed: CI then checks only what changed after it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stamp=$root/.ci/compiled-alone-at
since=""
record=0
case "${1:-}" in
  --since) since=${2:?--since takes a revision} ;;
  --record)
    record=1
    if [[ -s "$stamp" ]] && git -C "$root" merge-base --is-ancestor "$(cat "$stamp")" HEAD 2>/dev/null; then
      since=$(cat "$stamp")
    fi
    ;;
esac
if [[ -n "$since" ]] && [[ -n "$(git -C "$root" diff --name-only "$since" HEAD -- \
  CMakeLists.txt '*/CMakeLists.txt' '*.cmake' scripts/setup.sh)" ]]; then
  echo "the build files changed since $since: every file is checked"
  since=""
fi
finish() {
  if ((record)); then
    git -C "$root" rev-parse HEAD >"$stamp"
    echo "recorded $(cat "$stamp") in .ci/compiled-alone-at"
  fi
}
dir=$root/build/alone
bash "$root/scripts/setup.sh"
# A configure is enough: the compile commands are all this needs.
cmake -S "$root" -B "$dir" -G Ninja -DKELVANE_UNITY=OFF -DKELVANE_BENCH=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DKELVANE_PCH=OFF >/dev/null
changed=""
if [[ -n "$since" ]]; then
  changed=$(git -C "$root" diff --name-only "$since" HEAD -- '*.cpp' '*.hpp' | sed "s|^|$root/|")
  if [[ -z "$changed" ]]; then
    echo "no source file changed since $since"
    finish
    exit 0
  fi
fi
CHANGED="$changed" python3 - "$dir/compile_commands.json" <<'PY' || exit 1
import json, os, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

entries = json.load(open(sys.argv[1]))
changed = {os.path.realpath(p) for p in os.environ["CHANGED"].split("\n") if p}

def base_args(entry):
    args, skip = [], False
    for a in shlex.split(entry["command"]):
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT"):
            skip = True
        elif a not in ("-c", "-MD"):
            args.append(a)
    return args

def run(entry, extra):
    return subprocess.run(base_args(entry) + extra, cwd=entry["directory"], capture_output=True, text=True)

headers_changed = any(not p.endswith(".cpp") for p in changed)

def affected(entry):
    if os.path.realpath(entry["file"]) in changed:
        return True
    if not headers_changed:
        return False  # a changed source file breaks no other file
    deps = run(entry, ["-MM"])
    if deps.returncode != 0:
        return True  # let the check itself say what is wrong
    words = deps.stdout.replace("\\\n", " ").split()
    return any(os.path.realpath(os.path.join(entry["directory"], w)) in changed for w in words[1:])

workers = os.cpu_count() or 2
with ThreadPoolExecutor(workers) as pool:
    chosen = entries if not changed else [e for e, hit in zip(entries, pool.map(affected, entries)) if hit]
    results = list(pool.map(lambda e: (e, run(e, ["-fsyntax-only"])), chosen))
failed = [(e, r) for e, r in results if r.returncode != 0]
for e, r in failed:
    sys.stderr.write(f"== {os.path.relpath(e['file'])} does not compile alone\n{r.stderr}\n")
print(f"{len(chosen) - len(failed)} of {len(chosen)} files compile alone")
sys.exit(1 if failed else 0)
PY
finish
