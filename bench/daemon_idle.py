#!/usr/bin/env python3
"""The daemon's cost with many stored runs, run by hand:

    python3 bench/daemon_idle.py [--rounds N] [--idle-seconds S] LABEL=path/to/kelvane ...

Seeds one state database of 20 000 finished runs (short prompts, 2 KB
outputs, 15 run events each: 300 000 events) and 13 finished runs of 3 MB
prompts. For each round and each binary, in turn (so that the binaries are
interleaved on the same machine), a fresh copy of that database goes into a
new home and `kelvane daemon --port 0` starts there. Reported per start:

  start     seconds until the daemon listens (a first open of a database
            without its indexes makes them)
  idle      CPU of the idle daemon (user + system, % of one core) over S
            seconds after a 3-second settle
  health    GET /health from 16 callers at once, 10 requests each on
            keep-alive connections: median and 90th percentile, ms
  events    GET /api/runs/{id}/events of one run (its 15 events), ms

Nothing leaves the loopback; each daemon is stopped with SIGTERM.
"""

import argparse
import http.client
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

RUNS = 20_000
BIG_RUNS = 13
BIG_PROMPT = 3 * 1024 * 1024
EVENTS_PER_RUN = 15
CALLERS = 16
REQUESTS_PER_CALLER = 10


def stamp(i):
    # Distinct, increasing, in the stored form (+00:00 offset, 6 digits).
    seconds, micros = divmod(i * 1000, 1_000_000)
    t = time.gmtime(1_735_689_600 + seconds)
    return time.strftime("%Y-%m-%dT%H:%M:%S", t) + ".%06d+00:00" % micros


def seed(path):
    db = sqlite3.connect(path)
    db.executescript(
        """
        PRAGMA journal_mode = WAL;
        CREATE TABLE daemon_runs (id TEXT PRIMARY KEY, prompt TEXT NOT NULL, cwd TEXT NOT NULL,
          session_id TEXT, status TEXT NOT NULL, output TEXT, error TEXT, created_at TEXT NOT NULL,
          updated_at TEXT NOT NULL);
        CREATE TABLE daemon_run_events (id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL,
          at TEXT NOT NULL, event_json TEXT NOT NULL);
        """
    )
    big_every = RUNS // BIG_RUNS
    rows, small = [], []
    for i in range(RUNS + BIG_RUNS):
        run_id = "run_%032x" % i
        big = i % (big_every + 1) == big_every and i // (big_every + 1) < BIG_RUNS
        prompt = ("p" * BIG_PROMPT) if big else ("prompt %d " % i) * 30
        at = stamp(i)
        rows.append((run_id, prompt, "/w", None, "completed", "o" * 2048, None, at, at))
        if not big:
            small.append((run_id, at))
    db.executemany("INSERT INTO daemon_runs VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
    # The events of all runs interleaved, as a busy daemon leaves them.
    events = [(run_id, at, '{"kind":"lifecycle","n":%d}' % k)
              for k in range(EVENTS_PER_RUN) for run_id, at in small]
    db.executemany("INSERT INTO daemon_run_events (run_id, at, event_json) VALUES (?, ?, ?)", events)
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_daemon(binary, home):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KELVANE", "XDG_"))}
    env.update(HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
               KELVANE_LOG="error")
    began = time.monotonic()
    proc = subprocess.Popen([binary, "daemon", "--port", "0"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    started = time.monotonic() - began
    if "listening on" not in line:
        proc.kill()
        sys.exit("daemon did not start: " + line)
    port = int(line.strip().rsplit(":", 1)[1])
    with open(home + "/config/kelvane/daemon-token") as f:
        token = f.read().strip()
    return proc, port, token, started


def health_round(port):
    times, lock = [], threading.Lock()

    def caller():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        mine = []
        for _ in range(REQUESTS_PER_CALLER):
            t = time.perf_counter()
            conn.request("GET", "/health")
            answer = conn.getresponse()
            answer.read()
            mine.append((time.perf_counter() - t) * 1000)
            assert answer.status == 200
        conn.close()
        with lock:
            times.extend(mine)

    threads = [threading.Thread(target=caller) for _ in range(CALLERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.9)]


def events_read(port, token):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    t = time.perf_counter()
    conn.request("GET", "/api/runs/run_%032x/events" % (RUNS // 2),
                 headers={"Authorization": "Bearer " + token})
    answer = conn.getresponse()
    answer.read()
    conn.close()
    return (time.perf_counter() - t) * 1000, answer.status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("binaries", nargs="+", help="LABEL=path")
    args = parser.parse_args()
    binaries = [b.split("=", 1) for b in args.binaries]
    work = tempfile.mkdtemp(prefix="kelvane-daemon-idle-")
    try:
        seed_path = work + "/seed.sqlite"
        began = time.monotonic()
        seed(seed_path)
        print("seeded %d runs, %d of 3 MB prompts, %d events (%.0f MB) in %.1f s" % (
            RUNS + BIG_RUNS, BIG_RUNS, RUNS * EVENTS_PER_RUN, os.path.getsize(seed_path) / 1e6,
            time.monotonic() - began), flush=True)
        for round_no in range(1, args.rounds + 1):
            for label, binary in binaries:
                home = "%s/%s-%d" % (work, label, round_no)
                os.makedirs(home + "/data/kelvane")
                shutil.copy(seed_path, home + "/data/kelvane/state.sqlite")
                proc, port, token, started = start_daemon(os.path.realpath(binary), home)
                try:
                    time.sleep(3)
                    c0, t0 = cpu_seconds(proc.pid), time.monotonic()
                    time.sleep(args.idle_seconds)
                    idle = (cpu_seconds(proc.pid) - c0) / (time.monotonic() - t0) * 100
                    median, p90 = health_round(port)
                    events_ms, events_status = events_read(port, token)
                    print("round %d %-8s start %.2f s | idle %.2f %% of a core | health median %.2f ms "
                          "p90 %.2f ms | events %.1f ms (%d)" % (
                              round_no, label, started, idle, median, p90, events_ms, events_status),
                          flush=True)
                finally:
                    proc.send_signal(signal.SIGTERM)
                    try:
                        proc.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                shutil.rmtree(home, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
