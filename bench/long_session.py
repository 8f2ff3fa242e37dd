#!/usr/bin/env python3
"""Writes the event log of a long session for bench/long_session.sh, or times
the parsing of one the way a minimal Python agent would read it.

  long_session.py write EVENTS USERS LOG   EVENTS events in USERS turns, each a
                                           user message, rounds of a reply with
                                           a tool call, its invocation, two
                                           output chunks and its result, then
                                           a closing reply and a turn summary
  long_session.py session EVENTS USERS DIR CWD
                                           the same as a whole session: DIR gets
                                           session.json (working in CWD) and
                                           events.jsonl
  long_session.py parse LOG                json.loads of every line; prints the
                                           milliseconds the loop took
"""
import json
import sys
import time

WORDS = ["alpha", "build", "cargo", "deploy", "error", "fixture", "gradle", "handler", "index", "json",
         "kernel", "lint", "module", "network", "output", "parser", "query", "render", "socket", "thread",
         "update", "vector", "widget", "yaml"]


def words(seed, count):
    return " ".join(WORDS[(seed * 7 + i * 13) % len(WORDS)] + str((seed + i) % 97) for i in range(count))


def at(ms):
    seconds, millis = divmod(1714557600000 + ms, 1000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".%03dZ" % millis


def write(events, users, path):
    # Rounds per turn: enough that USERS turns hold EVENTS events.
    rounds = max(1, -(-(-(-events // users) - 3) // 5))
    out = []
    clock = 0

    def add(record):
        nonlocal clock
        clock += 3
        record["at"] = at(clock)
        out.append(json.dumps(record, separators=(",", ":"), ensure_ascii=False))

    turn = 0
    while len(out) < events:
        add({"kind": "user_message", "content": "Turn %d: %s" % (turn, words(turn, 14))})
        call = 0
        while call < rounds and len(out) + 5 <= events - 2:
            call_id = "call_%d_%d" % (turn, call)
            n = turn * 1000 + call
            arguments = {"command": "rg -n %s src" % WORDS[n % len(WORDS)]}
            add({"kind": "assistant_message", "content": "Looking at " + words(n, 10),
                 "tool_calls": [{"id": call_id, "name": "bash", "arguments": arguments}],
                 "finish_reason": "tool_calls"})
            add({"kind": "tool_invocation", "call_id": call_id, "name": "bash", "arguments": arguments})
            for part in range(2):
                add({"kind": "tool_output_chunk", "call_id": call_id, "name": "bash", "stream": "stdout",
                     "content": "src/m%d.rs:%d: %s\n" % (part, n % 400, words(n + part, 40))})
            add({"kind": "tool_result", "call_id": call_id, "name": "bash", "success": True,
                 "content": "\n".join("src/m%d.rs:%d: %s" % (k, n % 400, words(n + k, 12)) for k in range(8))})
            call += 1
        if len(out) < events:
            add({"kind": "assistant_message", "content": "Done with turn %d. %s" % (turn, words(turn, 30)),
                 "tool_calls": [], "finish_reason": "stop"})
        if len(out) < events:
            add({"kind": "turn_summary", "status": "completed", "detail": "%d tool calls" % call})
        turn += 1
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out[:events]) + "\n")


def session(events, users, directory, cwd):
    import os
    os.makedirs(directory, exist_ok=True)
    log = os.path.join(directory, "events.jsonl")
    write(events, users, log)
    with open(log, encoding="utf-8") as f:
        last = json.loads(f.readlines()[-1])
    metadata = {"version": 1, "id": os.path.basename(os.path.normpath(directory)), "created_at": at(0),
                "updated_at": last["at"], "cwd": cwd, "model": "m1", "api_base_url": "http://127.0.0.1:1",
                "title": "bench: a long session", "event_count": events, "remote_sync_seq": 0}
    with open(os.path.join(directory, "session.json"), "w", encoding="utf-8") as f:
        json.dump(metadata, f, indent=2)
    os.makedirs(os.path.join(directory, "contexts"), exist_ok=True)


def parse(path):
    start = time.perf_counter()
    with open(path, encoding="utf-8") as f:
        events = [json.loads(line) for line in f if line.strip()]
    took = (time.perf_counter() - start) * 1000
    print("%.1f" % took)
    return len(events)


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "session":
        session(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
    else:
        parse(sys.argv[2])
