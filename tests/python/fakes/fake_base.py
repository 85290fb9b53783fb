"""Shared machinery of the fake cloud object stores used by the provider tests.

A fake is a threaded HTTP/1.1 server on 127.0.0.1 that keeps objects in memory and
serves the subset of one store's REST API that our client uses. Every fake also has
a control API under /_fault, /_reset and /_stats:

  POST /_fault  {"kind": "status"|"drop"|"stall"|"truncate"|"short",
                 "method": "GET" (or "*"), "path": "substring" (optional),
                 "count": n, "status": 503, "seconds": 2.0}
      queues a fault for the next n matching requests:
        status   answer with that status and an error body
        drop     close the connection without answering
        stall    sleep `seconds` before answering (to trigger client time-outs)
        truncate send the headers with the full Content-Length, then half the body,
                 then close the connection
        lose_reply  carry the request out, then close the connection unanswered
        short    (GCS) a complete response whose body is one byte shorter than the
                 object's declared stored length
  POST /_reset  forgets faults, counters and objects
  GET  /_stats  {"requests": {"GET": n, ...}}
"""
import json
import socketserver
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.queue = []
        self.requests = {}

    def add(self, spec):
        with self.lock:
            self.queue.append(dict(spec, remaining=int(spec.get("count", 1))))

    def reset(self):
        with self.lock:
            self.queue.clear()
            self.requests.clear()

    def take(self, method, path):
        """Counts the request and returns the fault that applies to it, if any."""
        with self.lock:
            self.requests[method] = self.requests.get(method, 0) + 1
            for f in self.queue:
                if f["remaining"] <= 0:
                    continue
                if f.get("method", "*") not in ("*", method):
                    continue
                if f.get("path") and f["path"] not in path:
                    continue
                f["remaining"] -= 1
                return f
        return None


class FakeHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeStore/1.0"

    def log_message(self, fmt, *args):  # quiet
        pass

    # -- plumbing ---------------------------------------------------------------
    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, body=b"", headers=None, content_type="application/octet-stream"):
        fault = getattr(self, "_fault", None)
        if fault and fault["kind"] == "lose_reply":
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        if fault and fault["kind"] == "truncate" and len(body) > 1:
            self.send_response(status)
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if body or status not in (204, 304):
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def dispatch(self):
        path = self.path
        if path.startswith("/_"):
            return self.control(path)
        fault = self.server.faults.take(self.command, path)
        self._fault = fault
        if fault:
            kind = fault["kind"]
            if kind == "drop":
                self.body()
                self.close_connection = True
                try:
                    self.connection.shutdown(2)
                except OSError:
                    pass
                return
            if kind == "stall":
                time.sleep(float(fault.get("seconds", 2)))
            if kind == "status":
                self.body()
                return self.error(int(fault.get("status", 503)), "InjectedFault", "injected fault")
        self.handle_store()

    def control(self, path):
        if path.startswith("/_fault"):
            self.server.faults.add(json.loads(self.body() or b"{}"))
            return self.send(200, b"{}", content_type="application/json")
        if path.startswith("/_reset"):
            self.body()
            self.server.faults.reset()
            self.server.reset_store()
            return self.send(200, b"{}", content_type="application/json")
        if path.startswith("/_stats"):
            with self.server.faults.lock:
                out = json.dumps({"requests": dict(self.server.faults.requests)}).encode()
            return self.send(200, out, content_type="application/json")
        if path.startswith("/_config"):
            self.server.configure(json.loads(self.body() or b"{}"))
            return self.send(200, b"{}", content_type="application/json")
        return self.send(404, b"")

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = lambda self: self.dispatch()


class FakeServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, handler):
        super().__init__(("127.0.0.1", 0), handler)
        self.faults = Faults()
        self.lock = threading.Lock()
        self.reset_store()

    def reset_store(self):
        pass

    def configure(self, cfg):
        pass


def serve(server):
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
