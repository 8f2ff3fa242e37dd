#!/usr/bin/env python3
"""What clients without the daemon's token cost it, run by hand:

    python3 bench/daemon_tokenless_bodies.py [--rounds N] [--clients C] [--mib M] LABEL=path/to/kelvane ...

For each round and each binary, in turn (so that the binaries are
interleaved on the same machine), `kelvane daemon --port 0` starts in a new
home and C connections (400) at once each send a POST /api/memory without
an Authorization header, declaring and then sending a JSON body of M MiB
(4). Reported per run:

  statuses  how many answers had each status (all 401 is the goal)
  rss       the daemon's resident memory before the flood and its peak
            (VmHWM) after it, MB; the goal is a peak under 64 MB
  seconds   from the first connection to the last answer

A client stops sending once the daemon has answered (its answer comes
before the body is read), so what it did not send is not waited for.
Nothing leaves the loopback; each daemon is stopped with SIGTERM.
"""

import argparse
import collections
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def start_daemon(binary, home):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KELVANE", "XDG_"))}
    env.update(HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
               KELVANE_LOG="error")
    proc = subprocess.Popen([binary, "daemon", "--port", "0"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    if "listening on" not in line:
        proc.kill()
        sys.exit("daemon did not start: " + line)
    return proc, int(line.strip().rsplit(":", 1)[1])


def memory_mb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def client(port, body_bytes, barrier, statuses, lock):
    piece = b"x" * (256 * 1024)
    head = ("POST /api/memory HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % body_bytes).encode()
    status = "no answer"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            barrier.wait()
            s.sendall(head + b'{"target":"user","content":"')
            sent = 0
            s.setblocking(False)
            answer = b""
            while sent < body_bytes and b"\r\n" not in answer:
                try:
                    answer += s.recv(4096)
                    if not answer:
                        break
                except BlockingIOError:
                    pass
                try:
                    sent += s.send(piece[: max(0, min(len(piece), body_bytes - sent))])
                except BlockingIOError:
                    time.sleep(0.001)
                except OSError:
                    break
            s.setblocking(True)
            while b"\r\n" not in answer:
                more = s.recv(4096)
                if not more:
                    break
                answer += more
            if answer.startswith(b"HTTP/1.1 "):
                status = answer[9:12].decode()
    except OSError as e:
        status = "error: %s" % e.strerror
    with lock:
        statuses[status] += 1


def flood(port, clients, body_bytes):
    statuses, lock = collections.Counter(), threading.Lock()
    barrier = threading.Barrier(clients)
    threads = [threading.Thread(target=client, args=(port, body_bytes, barrier, statuses, lock))
               for _ in range(clients)]
    began = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses, time.monotonic() - began


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--clients", type=int, default=400)
    parser.add_argument("--mib", type=int, default=4)
    parser.add_argument("binaries", nargs="+", help="LABEL=path")
    args = parser.parse_args()
    binaries = [b.split("=", 1) for b in args.binaries]
    for round_no in range(args.rounds):
        for label, binary in binaries:
            home = tempfile.mkdtemp(prefix="kelvane-bench-")
            proc, port = start_daemon(binary, home)
            try:
                time.sleep(0.5)
                before = memory_mb(proc.pid, "VmRSS")
                statuses, seconds = flood(port, args.clients, args.mib * 1024 * 1024)
                peak = memory_mb(proc.pid, "VmHWM")
                shown = ", ".join("%s x%d" % (k, v) for k, v in sorted(statuses.items()))
                print("round %d %-8s statuses: %s  rss: %.1f MB before, %.1f MB peak  seconds: %.2f"
                      % (round_no + 1, label, shown, before, peak, seconds), flush=True)
            finally:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
