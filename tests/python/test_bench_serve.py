"""The benchmark servers driven through real sockets on loopback: each server runs in a
child process (it blocks forever) and is killed at the end of its test."""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pyarrow as pa
import pytest

import korvel

DIM = 16  # the smallest dimension a vector index takes
N = 8
VECS = [[float(i == j) for i in range(DIM)] for j in range(N)]


class Server:
    """A server function of the module running in a child process."""

    def __init__(self, fn, *args, **kwargs):
        # A runner started in the background may hand its children SIGINT ignored, and
        # the interpreter then installs no KeyboardInterrupt handler: restore it.
        code = ("import json, signal, sys, korvel\n"
                "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
                "getattr(korvel, sys.argv[1])(*json.loads(sys.argv[2]), **json.loads(sys.argv[3]))\n")
        self.proc = subprocess.Popen([sys.executable, "-c", code, fn, json.dumps(args), json.dumps(kwargs)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                     encoding="utf-8")
        self.lines = []
        self.port = None
        for line in self.proc.stderr:
            self.lines.append(line.rstrip("\n"))
            if "— ready" in line:
                listening = line.split("listening=")[1].split()[0]
                self.host, self.port = listening.rsplit(":", 1)[0], int(listening.rsplit(":", 1)[1])
                break
        if self.port is None:
            self.proc.wait(timeout=60)
            return
        self._drain = threading.Thread(target=self._read_rest, daemon=True)
        self._drain.start()

    def _read_rest(self):
        for line in self.proc.stderr:
            self.lines.append(line.rstrip("\n"))

    def log(self):
        return "\n".join(self.lines)

    def wait_for_log(self, text, attempts=800):
        for _ in range(attempts):
            if text in self.log():
                return True
            time.sleep(0.025)
        return False

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        return sock

    def stop(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def spawn():
    started = []

    def start(fn, *args, **kwargs):
        server = Server(fn, *args, **kwargs)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        got = sock.recv(n - len(out))
        if not got:
            raise EOFError(f"closed after {len(out)} of {n} bytes")
        out += got
    return out


def closed(sock):
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


# ---- search server ----

@pytest.fixture
def catalog(tmp_path):
    root = str(tmp_path / "cat")
    db = korvel.connect(root)
    schema = pa.schema([("ext", pa.int64()), ("body", pa.large_utf8()), ("emb", pa.list_(pa.float32(), DIM)),
                        ("emb64", pa.list_(pa.float64(), DIM))])
    table = db.create_table("vecs", schema, korvel.IndexSpec().vector("emb", DIM, "l2sq"))
    table.append(pa.table({"ext": [100 + j for j in range(N)], "body": [f"row {j}" for j in range(N)],
                           "emb": VECS, "emb64": VECS}, schema=schema))
    return root, table


def search_request(k, vec):
    return struct.pack(f"<II{len(vec)}f", k, len(vec), *vec)


def read_search_reply(sock, width):
    (n,) = struct.unpack("<I", recv_exact(sock, 4))
    return [recv_exact(sock, width) for _ in range(n)]


def row_ids(table, vec, k):
    return [int(d) for d in table.vector_search("emb", vec, k).column("_id").to_pylist()]


def test_search_answers_pipelined_requests_in_order_with_big_endian_row_ids(catalog, spawn):
    root, table = catalog
    server = spawn("bench_serve_tcp", root, "vecs", "emb", ":0", 1 << 20, "")
    assert "listening=127.0.0.1:" in server.log() and "id_col=_id" in server.log()
    sock = server.connect()
    sock.sendall(search_request(3, VECS[6]) + search_request(1, VECS[2]))
    first = [int.from_bytes(b, "big", signed=True) for b in read_search_reply(sock, 16)]
    second = [int.from_bytes(b, "big", signed=True) for b in read_search_reply(sock, 16)]
    assert first[0] == row_ids(table, VECS[6], 1)[0] and len(first) == 3
    assert second == row_ids(table, VECS[2], 1)


# The server reads through a disk cache, where cell-packed superfiles are opened lazily:
# projected columns must come from the hit's own row.
def test_search_replies_with_the_rows_external_ids(catalog, spawn):
    root, _ = catalog
    server = spawn("bench_serve_tcp", root, "vecs", "emb", "127.0.0.1:0", 1 << 20, "ext")
    sock = server.connect()
    sock.sendall(search_request(3, VECS[5]))
    got = [struct.unpack("<q", b)[0] for b in read_search_reply(sock, 8)]
    assert len(got) == 3 and got[0] == 105


def test_search_caps_k_and_closes_on_protocol_violations(catalog, spawn):
    root, _ = catalog
    server = spawn("bench_serve_tcp", root, "vecs", "emb", "127.0.0.1:0", 1 << 20, "ext")
    sock = server.connect()
    sock.sendall(search_request(0xFFFFFFFF, VECS[0]) + search_request(0, VECS[0]))
    assert len(read_search_reply(sock, 8)) == N  # a huge k is served, bounded by the rows
    assert read_search_reply(sock, 8) == []
    cases = [
        (search_request(1, VECS[0] + [0.0]), f"query dim {DIM + 1} != table dim {DIM}; closing connection"),
        (search_request(1, [float("nan")] * DIM), "non-finite"),
        (struct.pack("<II", 1, DIM), None),  # header only, then the client leaves
    ]
    for payload, note in cases:
        bad = server.connect()
        bad.sendall(payload)
        if note is None:
            bad.close()
            continue
        assert closed(bad)
        assert server.wait_for_log(note), server.log()
    sock.sendall(search_request(1, VECS[3]))  # the first connection is unaffected
    assert len(read_search_reply(sock, 8)) == 1


def test_search_on_an_object_store_caches_on_local_disk(s3_catalog, spawn):
    uri, options = s3_catalog
    schema = pa.schema([("emb", pa.list_(pa.float32(), DIM))])
    table = korvel.connect(uri, storage_options=options).create_table(
        "vecs", schema, korvel.IndexSpec().vector("emb", DIM, "l2sq"))
    table.append(pa.table({"emb": VECS}, schema=schema))
    cache = korvel._korvel._bench_cache_dir_for_tests(uri)
    try:
        server = spawn("bench_serve_tcp", uri, "vecs", "emb", ":0", 1 << 20, storage_options=options)
        assert server.port is not None, server.log()
        sock = server.connect()
        sock.sendall(search_request(1, VECS[4]))
        got = [int.from_bytes(b, "big", signed=True) for b in read_search_reply(sock, 16)]
        assert got == row_ids(table, VECS[4], 1)
        assert os.path.isdir(cache)
    finally:
        shutil.rmtree(cache, ignore_errors=True)


@pytest.mark.parametrize("col,id_col,addr,message", [
    ("emb64", "", "127.0.0.1:0", f'vector column "emb64" is fixed_size_list<item: double>[{DIM}], '
                                 "expected FixedSizeList<Float32>"),
    ("nope", "", "127.0.0.1:0", 'vector column "nope" not in schema'),
    ("emb", "body", "127.0.0.1:0", 'id column "body" is large_string, expected Int64'),
    ("emb", "missing", "127.0.0.1:0", 'id column "missing" not in schema'),
    ("emb", "", "127.0.0.1:port", "invalid port"),
])
def test_search_setup_failures_raise_before_listening(catalog, spawn, col, id_col, addr, message):
    root, _ = catalog
    server = spawn("bench_serve_tcp", root, "vecs", col, addr, 1 << 20, id_col)
    assert server.port is None and server.proc.returncode != 0
    assert "RuntimeError: " + message in server.log()


def test_connections_past_the_cap_are_closed_until_one_ends(catalog, spawn):
    root, _ = catalog
    server = spawn("bench_serve_tcp", root, "vecs", "emb", "127.0.0.1:0", 1 << 20, "ext", max_connections=2)
    held = [server.connect() for _ in range(2)]
    for sock in held:  # both are being served
        sock.sendall(search_request(1, VECS[1]))
        assert len(read_search_reply(sock, 8)) == 1
    extra = server.connect()
    assert closed(extra)
    assert server.wait_for_log("connection limit 2 reached")
    held.pop().close()
    for _ in range(800):  # the freed slot is taken once the server sees the close
        sock = server.connect()
        sock.sendall(search_request(1, VECS[1]))
        try:
            assert len(read_search_reply(sock, 8)) == 1
            break
        except (EOFError, ConnectionResetError):
            time.sleep(0.025)
    else:
        pytest.fail("a freed connection slot was never reused")


# ---- build server ----

def status(sock):
    if recv_exact(sock, 1) == b"\x00":
        return None
    (n,) = struct.unpack("<I", recv_exact(sock, 4))
    return recv_exact(sock, n).decode()


def create(sock, dim, metric):
    name = metric.encode()
    sock.sendall(b"\x01" + struct.pack("<II", dim, len(name)) + name)
    return status(sock)


def append_payload(rows, dim=DIM):
    body = b"".join(struct.pack(f"<q{dim}f", ext, *vec) for ext, vec in rows)
    return b"\x02" + struct.pack("<II", len(rows), dim) + body


def append(sock, rows):
    sock.sendall(append_payload(rows))
    err = status(sock)
    return err if err is not None else struct.unpack("<Q", recv_exact(sock, 8))[0]


def search(sock, vec, k=3, tuning=0):
    sock.sendall(b"\x04" + struct.pack(f"<III{len(vec)}f", k, tuning, len(vec), *vec))
    return [struct.unpack("<q", b)[0] for b in read_search_reply(sock, 8)]


@pytest.fixture
def build_server(tmp_path, spawn):
    root = str(tmp_path / "built")
    return root, spawn("bench_serve_build_tcp", root, "bench", "emb", "ext", "127.0.0.1:0", 1 << 20)


def vector_index(root):
    fields = korvel.connect(root).schema("bench")["fields"]
    return next(f["index"] for f in fields if f["name"] == "emb")


def test_build_server_lifecycle(build_server):
    root, server = build_server
    sock = server.connect()
    assert search(sock, VECS[0]) == []  # nothing created yet
    assert create(sock, DIM, "L2") is None
    index = vector_index(root)
    assert index["metric"] == "l2sq" and index["rot_seed"] == str(0x5EED5EED5EED5EED)
    sock.sendall(append_payload([(7, VECS[0]), (8, VECS[1]), (9, VECS[2])]))
    assert recv_exact(sock, 9) == b"\x00" + struct.pack("<Q", 3)
    assert search(sock, VECS[1]) == []  # rows are mapped to client ids at optimize
    sock.sendall(b"\x03")
    assert status(sock) is None
    assert search(sock, VECS[1], k=1) == [8]
    assert search(sock, VECS[2], k=3, tuning=4)[0] == 9
    assert append(sock, [(10, VECS[3])]) == 1
    assert sorted(search(sock, VECS[3], k=10)) == [7, 8, 9]  # row 10 waits for the next optimize

    # A create replaces the table and its data.
    assert create(sock, DIM, "Dot") is None
    assert vector_index(root)["metric"] == "negdot"
    sock.sendall(b"\x03")
    assert status(sock) is None
    assert search(sock, VECS[1]) == []
    assert korvel.connect(root).query_sql("SELECT count(*) AS n FROM bench").column("n").to_pylist() == [0]

    sock.sendall(b"\x05")
    assert status(sock) is None
    assert korvel.connect(root).list_tables() == []
    assert search(sock, VECS[1]) == []
    assert append(sock, [(1, VECS[0])]) == "append before create"
    sock.sendall(b"\x03")
    assert status(sock) == "optimize before create"  # the connection stays usable


def test_build_server_optimize_compacts_the_table(build_server):
    # Enough single-row appends for a merge at the defaults `Table.optimize` uses.
    root, server = build_server
    sock = server.connect()
    assert create(sock, DIM, "l2sq") is None
    for ext in range(50):
        assert append(sock, [(ext, VECS[ext % N])]) == 1

    def superfiles():
        return korvel.connect(root).open_table("bench").index_staleness().superfiles

    before = superfiles()
    sock.sendall(b"\x03")
    assert status(sock) is None
    assert before >= 50 and superfiles() < before
    assert sorted(search(sock, VECS[2], k=6)) == [e for e in range(50) if e % N == 2]


def test_build_server_refusals_that_keep_the_connection(build_server):
    _, server = build_server
    sock = server.connect()
    for dim, metric, message in [
        (DIM, "euclid", 'unknown metric "euclid"'),
        (0, "cosine", "dim 0 out of range (1..=65536)"),
        (65537, "cosine", "dim 65537 out of range (1..=65536)"),
        (DIM, "co\xffsine", 'unknown metric "co\ufffdsine"'),
    ]:
        name = metric.encode("latin-1") if "\xff" in metric else metric.encode()
        sock.sendall(b"\x01" + struct.pack("<II", dim, len(name)) + name)
        assert status(sock) == message
    assert create(sock, DIM, "COSINE") is None


# Only headers are sent where the server stops reading: unread bytes would turn its close
# into a reset that can swallow the reply.
@pytest.mark.parametrize("payload,reply,note", [
    (b"\x01" + struct.pack("<II", DIM, 65), "metric length 65 exceeds max", None),
    (b"\x02" + struct.pack("<II", 1, 3), f"append header invalid: nrows=1, dim=3, table dim={DIM}", None),
    (b"\x02" + struct.pack("<II", (1 << 24) + 1, DIM),
     f"append header invalid: nrows=16777217, dim={DIM}, table dim={DIM}", None),
    (b"\x02" + struct.pack("<II", 1 << 24, DIM),
     f"append body of {(1 << 24) * (8 + 4 * DIM)} bytes exceeds the limit of 268435456", None),
    (b"\x09", None, "unknown opcode 9; closing"),
    (b"\x04" + struct.pack("<III", 1, 0, 0), None, "query dim 0 out of range; closing"),
    (b"\x04" + struct.pack(f"<III{DIM + 1}f", 1, 0, DIM + 1, *([0.0] * (DIM + 1))), None,
     f"query dim {DIM + 1} != table dim {DIM}; closing"),
])
def test_build_server_refusals_that_close_the_connection(build_server, payload, reply, note):
    _, server = build_server
    setup = server.connect()
    assert create(setup, DIM, "cosine") is None
    assert append(setup, [(1, VECS[0])]) == 1
    setup.sendall(b"\x03")
    assert status(setup) is None
    sock = server.connect()
    sock.sendall(payload)
    if reply is not None:
        assert reply in status(sock)
    assert closed(sock)
    if note is not None:
        assert server.wait_for_log(note), server.log()
    assert search(setup, VECS[0], k=1) == [1]  # other connections go on


@pytest.mark.parametrize("address,loopback", [
    ("127.0.0.1", True), ("127.200.1.9", True), ("::1", True), ("::ffff:127.0.0.1", True),
    ("10.0.0.1", False), ("0.0.0.0", False), ("::ffff:10.0.0.1", False), ("::", False), ("fe80::1", False),
    ("localhost", False),  # names are never trusted, only numeric peers
])
def test_loopback_peer_test(address, loopback):
    assert korvel._korvel._bench_is_loopback_for_tests(address) is loopback


def test_cache_directory_is_local_for_every_backend(tmp_path):
    hook = korvel._korvel._bench_cache_dir_for_tests
    assert hook(str(tmp_path / "cat")) == str(tmp_path / "cat" / "cache")
    assert hook("memory://") is None
    tmp = tempfile.gettempdir()
    dirs = [hook(uri) for uri in ("s3://bucket/a/b", "s3://bucket/a_b", "gs://bucket/a/b", "az://container")]
    for d in dirs:
        assert d.startswith(os.path.join(tmp, "korvel-bench-cache") + os.sep)
        assert "://" not in d
    assert len(set(dirs)) == len(dirs)


def test_interrupt_stops_the_server(build_server):
    _, server = build_server
    server.proc.send_signal(signal.SIGINT)
    assert server.proc.wait(timeout=60) != 0
    assert server.wait_for_log("KeyboardInterrupt"), server.log()


# Run in a network namespace of the test's own, where the loopback interface also holds
# a documentation-range address: a client connecting to it is a non-loopback peer, and
# no packet leaves the namespace.
REMOTE_PEER_SCRIPT = r'''
import json, socket, struct, subprocess, sys
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["ip", "addr", "add", "192.0.2.1/32", "dev", "lo"], check=True)
code = "import korvel, sys; korvel.bench_serve_build_tcp(sys.argv[1], 'bench', 'emb', 'ext', '0.0.0.0:0', 1 << 20)"
server = subprocess.Popen([sys.executable, "-c", code, sys.argv[1]], stderr=subprocess.PIPE, text=True)
for line in server.stderr:
    if "ready" in line:
        port = int(line.split("listening=")[1].split()[0].rsplit(":", 1)[1])
        break

def exact(s, n):
    out = b""
    while len(out) < n:
        got = s.recv(n - len(out))
        assert got, "closed"
        out += got
    return out

def status(s):
    if exact(s, 1) == b"\x00":
        return None
    (n,) = struct.unpack("<I", exact(s, 4))
    return exact(s, n).decode()

def create(s):
    s.sendall(b"\x01" + struct.pack("<II", 16, 6) + b"cosine")
    return status(s)

try:
    local = socket.create_connection(("127.0.0.1", port), timeout=30)
    remote = socket.create_connection(("192.0.2.1", port), timeout=30)
    out = {"remote_create_new": create(remote)}  # nothing to replace yet
    out["remote_create_again"] = create(remote)
    remote.sendall(b"\x05")
    out["remote_drop"] = status(remote)
    remote.sendall(b"\x02" + struct.pack("<II", 1, 16) + struct.pack("<q16f", 5, *([0.5] * 16)))
    out["remote_append"] = status(remote)
    exact(remote, 8)
    out["local_create"] = create(local)
    local.sendall(b"\x05")
    out["local_drop"] = status(local)
    print(json.dumps(out))
finally:
    server.kill()
'''


def test_only_loopback_clients_may_destroy_the_table(tmp_path):
    try:
        probe = subprocess.run(["unshare", "-n", "ip", "link", "set", "lo", "up"], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        pytest.skip("no unshare here")
    if probe.returncode != 0:
        pytest.skip("a private network namespace cannot be made here")
    run = subprocess.run(["unshare", "-n", sys.executable, "-c", REMOTE_PEER_SCRIPT, str(tmp_path / "built")],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout.strip().splitlines()[-1])
    assert got == {
        "remote_create_new": None,
        "remote_create_again": 'create would replace table "bench"; only a loopback client may replace or drop it',
        "remote_drop": "drop is only accepted from a loopback client",
        "remote_append": None,
        "local_create": None,
        "local_drop": None,
    }
