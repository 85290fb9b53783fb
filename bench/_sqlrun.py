"""What the SQL drivers share to run a statement on each side: our `query_sql` in a worker
process (so a statement past its time limit is ended by killing the worker, and a fresh
worker starts with no superfile open), DuckDB in this process (interrupted at its time
limit), a count of the superfiles a worker opens (inotify on the tables' data directories),
S3 on moto's server, and the CPUs both sides are held to."""
from __future__ import annotations

import ctypes
import multiprocessing as mp
import os
import struct
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

import pyarrow as pa

MOTO_BUCKET = "korvel-bench"


def bench_cache() -> Path:
    """The cache directory every benchmark uses (never committed)."""
    if os.environ.get("KORVEL_BENCH_CACHE"):
        return Path(os.environ["KORVEL_BENCH_CACHE"])
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "korvel-bench"


def pin_process(cpus: list[int]) -> None:
    """Every thread of this process (an affinity call moves one thread only), and so the
    threads and processes they start, on `cpus`."""
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), set(cpus))
        except (ProcessLookupError, PermissionError):
            pass  # a thread that ended meanwhile


def hold_to_cpus(threads: int) -> list[int]:
    """Holds this process (and the workers it starts) to its first `threads` allowed CPUs,
    before korvel is imported: our reader pool is as wide as the CPUs we may use."""
    allowed = sorted(os.sched_getaffinity(0))
    if threads > len(allowed):
        raise SystemExit(f"--threads {threads}: only {len(allowed)} CPUs allowed")
    cpus = allowed[:threads]
    pin_process(cpus)
    return cpus


# --- our side: query_sql in a worker process -------------------------------------------

def _to_ipc(table: pa.Table) -> bytes:
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as w:
        w.write_table(table)
    return sink.getvalue().to_pybytes()


def connect(uri: str, storage_options: dict | None = None, budget_bytes: int | None = None):
    import korvel
    kw = {}
    if storage_options:
        kw["storage_options"] = storage_options
    if budget_bytes:
        kw["connection_memory_budget_bytes"] = budget_bytes
    return korvel.connect(uri, **kw)


def _worker(pipe, uri: str, storage_options: dict | None, budget_bytes: int | None) -> None:
    db = connect(uri, storage_options, budget_bytes)
    pipe.send("ready")
    while True:
        sql = pipe.recv()
        if sql is None:
            return
        t0 = time.perf_counter()
        try:
            out = db.query_sql(sql)
            ms = (time.perf_counter() - t0) * 1e3
            pipe.send(("ok", ms, _to_ipc(out)))
        except Exception as e:  # noqa: BLE001 - the error is the answer we record
            ms = (time.perf_counter() - t0) * 1e3
            pipe.send(("error", ms, f"{type(e).__name__}: {e}"[:400]))


def in_fresh_process(fn, *args):
    """fn(*args) in a spawned process: the driver's own process then holds DuckDB only,
    never korvel (which carries the engine's DuckDB) beside it."""
    from concurrent.futures import ProcessPoolExecutor
    with ProcessPoolExecutor(max_workers=1, mp_context=mp.get_context("spawn")) as pool:
        return pool.submit(fn, *args).result()


class OursWorker:
    """One worker process with one connection; `run` gives (status, ms, table or message)."""

    def __init__(self, uri: str, storage_options: dict | None = None, budget_bytes: int | None = None):
        ctx = mp.get_context("spawn")
        self.pipe, child = ctx.Pipe()
        self.proc = ctx.Process(target=_worker, args=(child, uri, storage_options, budget_bytes), daemon=True)
        self.proc.start()
        child.close()
        if not self.pipe.poll(120) or self.pipe.recv() != "ready":
            self.kill()
            raise RuntimeError("the korvel worker did not start")

    def run(self, sql: str, timeout_s: float):
        self.pipe.send(sql)
        if not self.pipe.poll(timeout_s):
            self.kill()
            return "timeout", timeout_s * 1e3, f"no answer in {timeout_s:g} s"
        try:
            status, ms, payload = self.pipe.recv()
        except EOFError:
            self.kill()
            return "error", 0.0, f"the worker died (exit code {self.proc.exitcode})"
        if status == "ok":
            payload = pa.ipc.open_stream(payload).read_all()
        return status, ms, payload

    def alive(self) -> bool:
        return self.proc.is_alive()

    def kill(self) -> None:
        if self.proc.is_alive():
            self.proc.kill()
        self.proc.join()

    def close(self) -> None:
        if self.proc.is_alive():
            try:
                self.pipe.send(None)
                self.proc.join(5)
            except (BrokenPipeError, OSError):
                pass
        self.kill()


# --- the peer: DuckDB in this process --------------------------------------------------

def duckdb_connect(threads: int):
    """DuckDB as its users would set it for this machine share: as many threads as we
    have CPUs, and its Parquet metadata cache on."""
    import duckdb
    con = duckdb.connect()
    con.execute(f"SET threads = {threads}")
    con.execute("SET parquet_metadata_cache = true")
    return con


def duckdb_run(con, sql: str, timeout_s: float):
    """(status, ms, table or message), interrupted at `timeout_s`."""
    import duckdb
    timer = threading.Timer(timeout_s, con.interrupt)
    timer.start()
    t0 = time.perf_counter()
    try:
        res = con.execute(sql)
        out = res.to_arrow_table() if hasattr(res, "to_arrow_table") else res.fetch_arrow_table()
        return "ok", (time.perf_counter() - t0) * 1e3, out
    except duckdb.InterruptException:
        return "timeout", timeout_s * 1e3, f"no answer in {timeout_s:g} s"
    except duckdb.Error as e:
        return "error", (time.perf_counter() - t0) * 1e3, f"{type(e).__name__}: {e}"[:400]
    finally:
        timer.cancel()


# --- superfiles opened ----------------------------------------------------------------

class OpenCounter:
    """Names of the superfiles opened under the watched directories since the last
    `drain` (Linux inotify; no watch, no count)."""

    IN_OPEN = 0x20
    IN_NONBLOCK = 0o4000

    def __init__(self, dirs: list[Path]):
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(self.IN_NONBLOCK)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        for d in dirs:
            if self.libc.inotify_add_watch(self.fd, str(d).encode(), self.IN_OPEN) < 0:
                raise OSError(ctypes.get_errno(), f"inotify_add_watch {d}")

    def drain(self) -> set[str]:
        names = set()
        while True:
            try:
                buf = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                return names
            i = 0
            while i < len(buf):
                _, _, _, length = struct.unpack_from("iIII", buf, i)
                name = buf[i + 16:i + 16 + length].rstrip(b"\0").decode()
                if name.endswith(".sf.parquet"):
                    names.add(name)
                i += 16 + length

    def close(self) -> None:
        os.close(self.fd)


# --- S3 on moto -----------------------------------------------------------------------

_MOTO = """
import os, time
os.environ.setdefault("S3_UPLOAD_PART_MIN_SIZE", "1")
os.environ.setdefault("AWS_ACCESS_KEY_ID", "testing")
os.environ.setdefault("AWS_SECRET_ACCESS_KEY", "testing")
from moto.server import ThreadedMotoServer
server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
server.start()
print("PORT", server.get_host_and_port()[1], flush=True)
while True:
    time.sleep(3600)
"""


class MotoS3:
    """moto's S3 server on loopback with one bucket, for as long as the object lives."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", _MOTO], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.close()
            raise RuntimeError("moto's server did not start")
        self.endpoint = f"http://127.0.0.1:{line.split()[1]}"
        urllib.request.urlopen(urllib.request.Request(f"{self.endpoint}/{MOTO_BUCKET}", method="PUT")).read()

    def catalog(self, prefix: str) -> tuple[str, dict]:
        options = {"endpoint": self.endpoint, "allow_http": "true", "aws_access_key_id": "AKIDBENCH",
                   "aws_secret_access_key": "bench-secret", "region": "us-east-1"}
        return f"s3://{MOTO_BUCKET}/{prefix}", options

    def close(self) -> None:
        self.proc.kill()
        self.proc.wait()
