"""The stand-in service the benchmark scripts run kelvane against, on
127.0.0.1 at a free port, which it prints first.

It answers the model catalogue and takes the session registration, the
event pushes and the other pushes of the session sync, so that no run spends
time on warnings. The chat answers are the script's own: a file of Python
given as the last argument defines chat(handler, request), which returns the
body of an event stream to send whole, or sends its answer itself (through
open_stream) and returns None. Without one, a chat request gets a 404.

Usage: stand_in.py [options] [replies.py]
  --capabilities     the catalogue on /v1/agent-capabilities (else on /v1/models)
  --models JSON      the /v1/models catalogue (default: one model, m1)
  --catalogue-only   nothing but the catalogue; every other request gets a 404
  --log FILE         appends "monotonic-time METHOD PATH" for every request
"""
import argparse, http.server, importlib.util, itertools, json, threading, time

MODELS = {"data": [{"id": "m1", "supports_chat": True, "supports_tools": True, "available_nodes": 2}]}
CAPS = {"default_model": "m1", "aliases": [],
        "models": [{"id": "m1", "name": "Model One", "supports_tools": True, "supports_streaming": True}]}
DONE = b"data: [DONE]\n\n"


def frame(payload):
    return b"data: " + json.dumps(payload, separators=(",", ":")).encode() + b"\n\n"


def chunk(delta, finish):
    return frame({"choices": [{"index": 0, "delta": delta, "finish_reason": finish}]})


def open_stream(handler):
    """Starts a chunked event stream; returns send(data), which sends one
    chunk at once (an empty one ends the stream)."""
    handler.send_response(200)
    handler.send_header("Content-Type", "text/event-stream")
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()

    def send(data):
        handler.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        handler.wfile.flush()
    return send


def session_view(sid, sent=None):
    view = {"id": sid, "user_id": "u", "project_id": "p", "model": "m1", "api_base_url": "",
            "cwd": "", "title": None, "event_count": 0, "last_event_seq": 0,
            "created_at_unix": 1700000000, "updated_at_unix": 1700000000}
    for key in ("model", "model_display_name", "api_base_url", "cwd"):
        if sent and key in sent:
            view[key] = sent[key]
    return view


def make_handler(options, chat):
    lock = threading.Lock()
    # Registered sessions get ids that no seeded home uses ("r0", "r1", ...).
    ids = itertools.count(1)
    event_counts = {}  # remote session id -> events pushed so far
    log = open(options.log, "a", buffering=1) if options.log else None
    catalogue_path = "/v1/agent-capabilities" if options.capabilities else "/v1/models"
    catalogue = CAPS if options.capabilities else (json.loads(options.models) if options.models else MODELS)
    not_found = {"error": {"message": "not found"}}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True

        def log_request(self, *args):
            if log:
                log.write("%.6f %s %s\n" % (time.monotonic(), self.command, self.path.split("?")[0]))

        def log_message(self, *args):
            pass

        def reply(self, status, body, content_type="application/json"):
            if not isinstance(body, bytes):
                body = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def body(self):
            # Read whole even when unused: the connection is kept alive, and a
            # body left unread would be taken for the start of the next request.
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                data = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0], 16)
                    data += self.rfile.read(size)
                    self.rfile.readline()
                    if size == 0:
                        break
            else:
                data = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            return json.loads(data) if data.strip() else {}

        def session_path(self):
            parts = self.path.split("?")[0].split("/")  # "", v1, kelvane, sessions, id, [what]
            return (parts[4] if len(parts) > 4 else None), (parts[5] if len(parts) > 5 else None)

        def do_GET(self):
            path = self.path.split("?")[0]
            if path.startswith(catalogue_path):
                return self.reply(200, catalogue)
            if options.catalogue_only:
                return self.reply(404, not_found)
            if path == "/v1/kelvane/global-state" or path == "/v1/kelvane/sessions":
                return self.reply(200, [])
            if path.startswith("/v1/kelvane/sessions/"):
                sid, what = self.session_path()
                return self.reply(200, [] if what else session_view(sid))
            self.reply(404, not_found)

        def do_PATCH(self):
            self.body()
            if options.catalogue_only:
                return self.reply(404, not_found)
            sid, _ = self.session_path()
            self.reply(200, session_view(sid))

        def do_POST(self):
            path = self.path.split("?")[0]
            sent = self.body()
            if options.catalogue_only:
                return self.reply(404, not_found)
            if path == "/v1/chat/completions" and chat:
                answer = chat(self, sent)
                if answer is not None:
                    self.reply(200, answer, "text/event-stream")
                return
            if path == "/v1/kelvane/sessions":
                return self.reply(201, session_view("r_new%d" % next(ids), sent))
            if path == "/v1/kelvane/global-state":
                return self.reply(200, {"pushed": len(sent.get("entries", []))})
            if path.startswith("/v1/kelvane/sessions/"):
                sid, what = self.session_path()
                if what == "events":
                    with lock:
                        first = event_counts.get(sid, 0) + 1
                        event_counts[sid] = first - 1 + len(sent.get("events", []))
                        last = event_counts[sid]
                    return self.reply(200, {"first_seq": first, "last_seq": last})
                if what in ("context-handles", "artifacts"):
                    listed = sent.get("handles" if what == "context-handles" else "artifacts", [])
                    return self.reply(200, {"pushed": len(listed)})
            self.reply(404, not_found)

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--capabilities", action="store_true")
    parser.add_argument("--models")
    parser.add_argument("--catalogue-only", action="store_true")
    parser.add_argument("--log")
    parser.add_argument("replies", nargs="?")
    options = parser.parse_args()
    chat = None
    if options.replies:
        spec = importlib.util.spec_from_file_location("replies", options.replies)
        replies = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(replies)
        chat = replies.chat
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(options, chat))
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
