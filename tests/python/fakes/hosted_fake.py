"""A small stand-in for the hosted service, for the hosted client's tests.

A threaded HTTP/1.1 server on 127.0.0.1 (optionally over TLS) speaking the service's
wire: POST /v1/databases, and POST /v1/<operation>/<database> with a bearer key, JSON or
Arrow IPC stream bodies and replies. It keeps databases and tables in memory and does
just enough with them (word matching, exact vector distances, `col = literal`
predicates) for results to be checked end to end. It is not the service: only what the
client sends and how it reads replies is under test.

Tests steer it directly (it runs in the test process): `replies` queues canned answers
for the next requests, `stall` makes it hold requests unanswered, and `requests` records
what arrived (method, path, query, headers, body).
"""
import base64
import json
import re
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

import pyarrow as pa
import pyarrow.compute as pc

ARROW = "application/vnd.apache.arrow.stream"


def ipc_bytes(table_or_schema):
    sink = pa.BufferOutputStream()
    schema = table_or_schema if isinstance(table_or_schema, pa.Schema) else table_or_schema.schema
    with pa.ipc.new_stream(sink, schema) as w:
        if not isinstance(table_or_schema, pa.Schema):
            w.write_table(table_or_schema)
    return sink.getvalue().to_pybytes()


def words(text):
    return set(re.findall(r"\w+", (text or "").lower()))


class Reply(Exception):
    def __init__(self, status, body=b"", content_type="text/plain", headers=None):
        self.status, self.body, self.content_type, self.headers = status, body, content_type, headers or {}


class HostedState:
    def __init__(self, api_key):
        self.api_key = api_key
        self.lock = threading.Lock()
        self.databases = {}
        self.requests = []
        self.replies = []  # (status, body bytes, headers) for the next requests, in order
        self.stall = False
        self.release = threading.Event()  # set to let stalled requests go

    # -- tables ------------------------------------------------------------------
    def table(self, db, name):
        t = self.databases[db].get(name)
        if t is None:
            raise Reply(404, f"table {name} not found".encode())
        return t

    def matcher(self, t, predicate):
        m = re.fullmatch(r"\s*(\w+)\s*=\s*(?:'([^']*)'|(-?\d+))\s*", predicate or "")
        if not m:
            raise Reply(400, f"unsupported predicate: {predicate}".encode())
        col, text, num = m.groups()
        value = text if text is not None else int(num)
        return pc.equal(t["data"][col], pa.scalar(value, t["data"].schema.field(col).type))

    def rank_text(self, data, field, query, mode):
        q = words(query)
        scores = []
        for i, v in enumerate(data[field].to_pylist()):
            hit = q & words(v)
            if hit and (mode == "or" or hit == q):
                scores.append((float(len(hit)), i))
        return sorted(scores, key=lambda s: (-s[0], s[1]))

    def result(self, data, scored, projection, k=None):
        scored = scored[:k] if k is not None else scored
        rows = data.take(pa.array([i for _, i in scored], pa.int64()))
        out = {"_id": pa.array([i for _, i in scored], pa.int64()), "score": pa.array([s for s, _ in scored], pa.float32())}
        cols = projection or ["_id", "score"]
        return pa.table({c: out[c] if c in out else rows[c] for c in cols})

    def vector_scores(self, data, field, query, allowed=None):
        out = []
        for i, v in enumerate(data[field].to_pylist()):
            if v is None or (allowed is not None and i not in allowed):
                continue
            out.append((sum((a - b) ** 2 for a, b in zip(v, query)), i))
        return sorted(out)

    # -- operations --------------------------------------------------------------
    def op(self, op, db, query, body):
        tables = self.databases.get(db)
        if tables is None:
            raise Reply(404, f"database {db} not found".encode())
        if op in ("append", "delete", "update"):
            t = self.table(db, query.get("table"))
            return getattr(self, op)(t, query, body)
        req = json.loads(body)
        if op == "create_table":
            name = req["table_name"]
            if name in tables:
                raise Reply(409, f"table {name} already exists".encode())
            schema = pa.ipc.open_stream(base64.b64decode(req["schema_ipc"])).schema
            tables[name] = {"schema": schema, "indexes": req["indexes"], "data": schema.empty_table()}
            return Reply(200, b"{}", "application/json")
        if op == "schema":
            return Reply(200, ipc_bytes(self.table(db, req["table_name"])["schema"]), ARROW)
        if op == "drop_table":
            tables.pop(req["table_name"], None)
            return Reply(200, b"{}", "application/json")
        if op == "list_tables":
            return Reply(200, json.dumps(sorted(tables)).encode(), "application/json")
        if op == "query_sql":
            m = re.fullmatch(r"\s*SELECT \* FROM (\w+)\s*", req["query"], re.I)
            if not m:
                raise Reply(400, b"this service only answers SELECT * FROM <table>")
            return Reply(200, ipc_bytes(self.table(db, m.group(1))["data"]), ARROW)
        t = self.table(db, req["table_name"])
        data, projection = t["data"], req.get("projection")
        if op == "count":
            return Reply(200, json.dumps({"count": len(self.rank_text(data, req["field_name"], req["query"], req["mode"]))}).encode(), "application/json")
        if op == "bm25_search":
            scored = self.rank_text(data, req["field_name"], req["query"], req["mode"])
            return self.arrow(self.result(data, scored, projection, req["k"]))
        if op == "token_match":
            scored = [(0.0, i) for _, i in self.rank_text(data, req["field_name"], req["query"], req["mode"])]
            return self.arrow(self.result(data, scored, projection))
        if op == "exact_match":
            scored = [(0.0, i) for i, v in enumerate(data[req["field_name"]].to_pylist()) if v == req["value"]]
            return self.arrow(self.result(data, scored, projection))
        if op == "vector_search":
            allowed = None
            if "filter" in req:
                f = req["filter"]
                allowed = {i for _, i in self.rank_text(data, f["field_name"], f["query"], f["mode"])}
            scored = self.vector_scores(data, req["field_name"], req["query"], allowed)
            return self.arrow(self.result(data, scored, projection, req["k"]))
        if op == "hybrid_search":
            text = self.rank_text(data, req["text_field"], req["text_query"], req["mode"])[: req["k"]]
            vec = self.vector_scores(data, req["vector_field"], req["vector_query"])[: req["k"]]
            fused = {}
            for ranking in (text, vec):
                for rank, (_, i) in enumerate(ranking):
                    fused[i] = fused.get(i, 0.0) + 1.0 / (60 + rank + 1)
            scored = sorted(((s, i) for i, s in fused.items()), key=lambda s: (-s[0], s[1]))
            return self.arrow(self.result(data, scored, projection, req["k"]))
        raise Reply(404, f"no operation {op}".encode())

    def arrow(self, table):
        # No rows: an empty body, which the client reads as an empty result.
        return Reply(200, ipc_bytes(table) if table.num_rows else b"", ARROW)

    def append(self, t, query, body):
        rows = pa.ipc.open_stream(body).read_all().cast(t["schema"])
        t["data"] = pa.concat_tables([t["data"], rows])
        return Reply(200, b"", "application/json")

    def delete(self, t, query, body):
        if body:
            raise Reply(400, b"delete takes no body")
        mask = self.matcher(t, query.get("predicate")).fill_null(False)
        n = pc.sum(mask).as_py() or 0
        t["data"] = t["data"].filter(pc.invert(mask))
        return Reply(200, json.dumps({"matched": n, "n_tombstoned": n, "n_not_found": 0}).encode(), "application/json")

    def update(self, t, query, body):
        rows = pa.ipc.open_stream(body).read_all().cast(t["schema"])
        mask = self.matcher(t, query.get("predicate")).fill_null(False)
        n = pc.sum(mask).as_py() or 0
        if n != rows.num_rows:
            raise Reply(400, f"update matched {n} rows but {rows.num_rows} were given".encode())
        t["data"] = pa.concat_tables([t["data"].filter(pc.invert(mask)), rows])
        return Reply(200, json.dumps({"matched": n, "n_tombstoned": n, "n_not_found": 0}).encode(), "application/json")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def do_POST(self):
        state = self.server.state
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        url = urlsplit(self.path)
        query = dict(parse_qsl(url.query, keep_blank_values=True))
        with state.lock:
            state.requests.append(
                {"method": "POST", "path": url.path, "query": query, "headers": dict(self.headers), "body": body}
            )
            canned = state.replies.pop(0) if state.replies else None
        if state.stall:
            state.release.wait(30)
        try:
            if canned is not None:
                status, data, headers = canned
                raise Reply(status, data, headers.get("Content-Type", "text/plain"), headers)
            if self.headers.get("Authorization") != f"Bearer {state.api_key}":
                raise Reply(401, b"invalid api key")
            with state.lock:
                reply = self.route(state, url.path, query, body)
        except Reply as r:
            reply = r
        except Exception as e:  # a fault of the fake itself: say so rather than hang up
            reply = Reply(500, f"fake service failed: {e!r}".encode())
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        for k, v in reply.headers.items():
            if k != "Content-Type":
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(reply.body)))
        self.end_headers()
        self.wfile.write(reply.body)

    def route(self, state, path, query, body):
        if path == "/v1/databases":
            name = json.loads(body)["name"]
            if name in state.databases:
                raise Reply(409, f"database {name} already exists".encode())
            state.databases[name] = {}
            return Reply(200, b"{}", "application/json")
        m = re.fullmatch(r"/v1/(\w+)/([\w-]+)", path)
        if not m:
            raise Reply(404, b"no such path")
        return state.op(m.group(1), m.group(2), query, body)


class HostedFake:
    """Serves until stop(); `url(database)` is the URI a client connects with."""

    def __init__(self, api_key, certfile=None, keyfile=None):
        self.state = HostedState(api_key)
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.state = self.state
        self.scheme = "http"
        if certfile:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(certfile, keyfile)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
            self.scheme = "https"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, database):
        host = "localhost" if self.scheme == "https" else "127.0.0.1"
        return f"{self.scheme}://{host}:{self.server.server_address[1]}/{database}"

    def stop(self):
        self.state.stall = False
        self.state.release.set()
        self.server.shutdown()
        self.server.server_close()
