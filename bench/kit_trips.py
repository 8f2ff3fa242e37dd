#!/usr/bin/env python3
"""One tool round trip as the turn benchmark kit's stand-in sees it.

Runs the kit's `ten-reads` scenario for each agent in turn, interleaved, each
against its own copy of the kit's stand-in (fake_chat_server.py, imported
from the kit, not copied). The stand-in is patched in this process to note
the monotonic time at two moments of every chat request: its request line
read, and its answer's last byte written. Between two requests of one run:

  trip     request line to the next request line
  server   request line to the answer's end (reading, parsing, answering)
  agent    answer's end to the next request line (the agent's own work,
           sending, and the stand-in picking the request up)

The kit's own figure, (ten-reads - hello) / 10 over whole-process medians,
moves by milliseconds from round to round on a shared machine; these are
read off every single trip, so percentiles and means compare too.

Usage: bench/kit_trips.py [--rounds N] [--kit DIR] AGENT...
  AGENT is a kelvane binary or /usr/bin/python3 (the kit's floor agent);
  BIN@NAME=VALUE,... adds environment variables for that agent's runs.
"""
import argparse, importlib.util, json, os, statistics, subprocess, sys, tempfile, threading, time


def load_stand_in(kit):
    spec = importlib.util.spec_from_file_location("fake_chat_server", os.path.join(kit, "fake_chat_server.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def serve(stand_in, scenario, tool_map, workspace):
    """Starts one stand-in on a thread; returns its port and its list of marks."""
    marks = []
    script = stand_in.Script(scenario, tool_map, {"workspace": workspace}, "m1")
    cfg = stand_in.Config(script, None, 0)

    class Handler(stand_in.Handler):
        def parse_request(self):
            marks.append(("request", time.monotonic_ns()))
            return super().parse_request()

        def end_sse(self):
            super().end_sse()
            marks.append(("answered", time.monotonic_ns()))

    server = stand_in.Server(("127.0.0.1", 0), Handler)
    server.cfg = cfg
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1], marks


def trips(marks):
    """(trip, server, agent) in microseconds for consecutive chat requests of one run."""
    out, last = [], None
    request = None
    for kind, t in marks:
        if kind == "request":
            if last is not None and request is not None:
                out.append(((t - request) / 1e3, (last - request) / 1e3, (t - last) / 1e3))
            request, last = t, None
        elif kind == "answered" and request is not None:
            last = t
    return out


def summary(values):
    v = sorted(values)
    q = lambda p: v[min(len(v) - 1, int(len(v) * p))]
    return f"{q(.25):6.0f} {q(.5):6.0f} {q(.75):6.0f} {q(.9):6.0f} {statistics.mean(v):6.0f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--kit", default="/work/shared/bench-kit")
    parser.add_argument("agents", nargs="+")
    args = parser.parse_args()
    stand_in = load_stand_in(args.kit)
    scenario = json.load(open(os.path.join(args.kit, "scenarios", "ten-reads.json")))
    tool_map = {"read": {"name": "read_file", "args": {"path": "{path}"}}}

    tmp = tempfile.mkdtemp()
    workspace = os.path.join(tmp, "ws")
    for rel, text in scenario.get("workspace", {}).items():
        path = os.path.join(workspace, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    git = ["git", "-c", "user.name=bench", "-c", "user.email=bench@localhost", "-c", "commit.gpgsign=false"]
    for step in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "workspace"]):
        subprocess.run(git + step, cwd=workspace, check=True)

    agents = []
    for i, spec in enumerate(args.agents):
        binary, _, extra = spec.partition("@")
        env_extra = dict(kv.split("=", 1) for kv in extra.split(",") if kv)
        port, marks = serve(stand_in, scenario, tool_map, workspace)
        agents.append((spec, binary, env_extra, port, marks, []))

    for r in range(args.rounds + 1):  # round 0 warms up
        for i, (spec, binary, env_extra, port, marks, found) in enumerate(agents):
            # A fresh home every other run, as the kit's jobs (a warm-up run and a measured one).
            home = os.path.join(tmp, f"home-{i}-{r // 2}")
            os.makedirs(home, exist_ok=True)
            base = f"http://127.0.0.1:{port}"
            env = {"PATH": os.environ["PATH"], "HOME": home, "XDG_CONFIG_HOME": f"{home}/.config",
                   "XDG_DATA_HOME": f"{home}/.local/share", "XDG_STATE_HOME": f"{home}/.local/state",
                   "XDG_CACHE_HOME": f"{home}/.cache", "TMPDIR": tmp, "LANG": "C.UTF-8", "TERM": "dumb",
                   "KELVANE_API_BASE_URL": base, "KELVANE_API_KEY": "k", "KELVANE_MODEL": "m1",
                   "SELFTEST_BASE_URL": base, "SELFTEST_KEY": "k", "SELFTEST_MODEL": "m1", **env_extra}
            floor = binary.endswith("python3")
            argv = [binary, os.path.join(args.kit, "selftest_agent.py")] if floor else [binary, "run"]
            del marks[:]
            # The agent's output goes to a file, not a pipe: a pipe would be
            # read by this process's main thread, which would then contend
            # with the stand-in for the interpreter lock on every line.
            with tempfile.TemporaryFile() as output:
                done = subprocess.run(argv + [scenario["prompt"]], cwd=workspace, env=env,
                                      stdout=output, stderr=output)
                if done.returncode != 0:
                    output.seek(0)
                    sys.exit(f"{spec} failed: {output.read().decode(errors='replace')[-400:]}")
            if r > 0:
                found.extend(trips(list(marks)))

    print(f"load {open('/proc/loadavg').read().split()[0]}; microseconds per trip: p25 p50 p75 p90 mean")
    for spec, _, _, _, _, found in agents:
        print(spec)
        for n, name in enumerate(("trip", "server", "agent")):
            print(f"  {name:7s} {summary([t[n] for t in found])}")


if __name__ == "__main__":
    main()
