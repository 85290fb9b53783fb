#!/usr/bin/env python3
"""Table-level vector top-10 latency, QPS and recall, ours against faiss IVF and hnswlib.

A table with one cosine vector column is filled by the real writer (its commits train
the cell grid and pack rows by cell) and searched by bench_table_vector (C++,
in-process, one thread, one query per call) through the table's vector search at its
default settings. The peers, on the same unit vectors, one thread and one query per
call: faiss-cpu IndexIVFFlat (inner product) with as many lists as the table holds fine
clusters, swept over nprobe, and hnswlib (M 16, ef_construction 200) swept over ef.
Peer indexes are built with two threads (building is not what is compared). Queries:
ours may use every CPU the process is given (its fan-out runs superfiles and cells in
parallel), so the peers get as many threads (--peer-threads, default 2: run the whole
driver under `taskset -c 2,3`); a single query gives neither peer much to split. A query's latency is the median of --repetitions runs after a warm-up;
figures are QPS (1e6 / mean latency), p50 and p99, each with the load average at its
end. Each peer is reported at its first setting reaching recall@10 >= 0.95 and at its
first setting reaching our recall.

Single query thread (unless --no-single-thread): the kept tables are searched again by
a bench_table_vector pinned to one CPU (the first of the driver's): the engine sizes its
pools from the CPUs it may use, so its reader pool has one thread; the peers sweep again
with one thread (faiss omp_set_num_threads(1), hnswlib set_num_threads(1)), the driver
pinned to the same CPU. Reported under `single_thread`.
Recall@10 is against the exact cosine neighbours (numpy, float64). The cold first query
of ours is timed on a handle opened afresh over the same storage. Cold from Python
(--cold queries, `cold_from_python`): the same rows appended to a catalog table through
Python, each query through a new connection whose storage adds --latency-ms to every
request (bench/cold_queries.py) with an empty disk cache, with its sequential storage
round trips; --cold-only measures only these, beside the figures already stored.

Cases: the seeded Gaussian mixture of run_vector_search.py (768 dimensions, cached
outside the repo in KORVEL_BENCH_DATA), and the cached MiniLM embeddings of the
existing benchmarks (KORVEL_BENCH_CACHE, default ~/.cache/korvel-bench: the largest
base/questions pair found) when present. Nothing is downloaded.

  python3 bench/run_table_vector.py --build-dir build-bench [--rows 200000] [--queries 200] [--optimize]

--optimize also answers the queries on a second table over the same rows after its
maintenance (`optimize`: drain into the hidden index, compaction, probe laws measured
from the table's own rows and stamped), reported as `korvel_optimized` beside the
table as written.

Writes bench/results/table_vector.json.
"""
from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import platform
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from run_vector_search import DIM, K, cached, cpu_model, exact_top, pct, recall, unit  # noqa: E402

TARGET = 0.95
BUILD_THREADS = 2
# Steps between the powers of two as well: the peer is compared at the first setting that
# reaches our recall, and a coarse sweep would hand it a wider probe than it needs.
NPROBES = (1, 2, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128)


LARGE = 300_000  # from this many rows on, rows stay on disk and the exact neighbours are found in blocks
BLOCK = 100_000


def mixture_file(n: int, seed: int) -> Path:
    """The rows of run_vector_search's seeded mixture, cached in the same place, written a
    block at a time: the same values as one draw (the generator's stream is sequential),
    without holding 2 x n x 768 floats at once."""
    path = Path(os.environ.get("KORVEL_BENCH_DATA", "/tmp/korvel-bench-data")) / f"rows-{n}x{DIM}-s{seed}.f32"
    if path.exists() and path.stat().st_size == n * DIM * 4:
        return path
    if n < LARGE:
        return cached("rows", n, seed)
    path.parent.mkdir(parents=True, exist_ok=True)
    centers = np.random.default_rng(1234).standard_normal((64, DIM), dtype=np.float32)
    r2 = np.random.default_rng(seed)
    which = r2.integers(0, 64, size=n)
    tmp = path.with_suffix(".part")
    with open(tmp, "wb") as f:
        for s in range(0, n, BLOCK):
            m = min(BLOCK, n - s)
            (centers[which[s:s + m]] + np.float32(0.35) * r2.standard_normal((m, DIM), dtype=np.float32)).astype("<f4").tofile(f)
    tmp.rename(path)
    return path


def row_blocks(rows):
    """(first row, float32 block of BLOCK rows): rows kept on disk are read block by block
    from their file, so no mapping of the whole file stays resident in the driver."""
    dim = rows.shape[1]
    for s in range(0, len(rows), BLOCK):
        if isinstance(rows, np.memmap):
            yield s, np.fromfile(rows.filename, dtype="<f4", count=min(BLOCK, len(rows) - s) * dim,
                                 offset=s * dim * 4).reshape(-1, dim)
        else:
            yield s, np.asarray(rows[s:s + BLOCK], dtype=np.float32)


def exact_top_blocked(rows, qs, threads) -> np.ndarray:
    """Exact cosine top-K by faiss IndexFlatIP over blocks of unit rows (float32), merged
    per query: ties by smaller row number."""
    import faiss
    faiss.omp_set_num_threads(threads)
    q = unit(np.asarray(qs, dtype=np.float32)).astype(np.float32)
    best_d = np.full((len(q), K), -np.inf, dtype=np.float32)
    best_i = np.full((len(q), K), -1, dtype=np.int64)
    for s, block in row_blocks(rows):
        x = unit(block).astype(np.float32)
        index = faiss.IndexFlatIP(x.shape[1])
        index.add(x)
        d, i = index.search(q, K)
        d = np.concatenate([best_d, d], axis=1)
        i = np.concatenate([best_i, i + s], axis=1)
        for r in range(len(q)):
            order = np.lexsort((i[r], -d[r]))[:K]
            best_d[r], best_i[r] = d[r][order], i[r][order]
    return best_i


def unit_rows(rows) -> np.ndarray:
    """Unit float32 rows, normalised a block at a time into one array."""
    x = np.empty(rows.shape, dtype=np.float32)
    for s, block in row_blocks(rows):
        x[s:s + len(block)] = unit(block)
    return x


def load_now() -> float:
    return round(os.getloadavg()[0], 1)


def figures(lat, hits, exact) -> dict:
    """QPS, p50, p99 and recall@10 of one set of queries, with the load average (1 min) at its end."""
    lat = np.asarray(lat)
    return {"qps": round(1e6 / float(lat.mean()), 1), "p50_us": round(pct(lat, 50), 1),
            "p99_us": round(pct(lat, 99), 1), "recall_at_10": round(recall(hits, exact), 4),
            "load_average_1m": load_now()}


def timed_queries(search, q, reps):
    lat, hits = [], []
    for i in range(len(q)):
        one = q[i:i + 1]
        runs = []
        for rep in range(reps + 1):
            s = time.perf_counter()
            ids = search(one)
            us = (time.perf_counter() - s) * 1e6
            if rep == 0:
                hits.append(list(map(int, ids)))
            else:
                runs.append(us)
        lat.append(float(np.median(runs)))
    return lat, hits


def first_reaching(points, target):
    for p in points:
        if p["recall_at_10"] >= target:
            return p
    return max(points, key=lambda p: p["recall_at_10"])


def one_cpu():
    """The first CPU this process may run on: the single-thread runs are pinned to it."""
    return min(os.sched_getaffinity(0))


class pinned_to_one_cpu:
    """Pins this process to one_cpu() for the block (the peers' single-thread sweeps)."""

    def __enter__(self):
        self.saved = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {one_cpu()})

    def __exit__(self, *exc):
        os.sched_setaffinity(0, self.saved)


def sweeps(set_threads, sweep_at, threads, single):
    """The peer's sweep at `threads` query threads, and (single) at one thread on one CPU."""
    set_threads(threads)
    out = {"sweep": sweep_at()}
    if single:
        with pinned_to_one_cpu():
            set_threads(1)
            out["single_thread_sweep"] = sweep_at()
    return out


def run_faiss(x, q, lists, exact, reps, threads, single):
    import faiss
    dim = x.shape[1]
    quant = faiss.IndexFlatIP(dim)
    index = faiss.IndexIVFFlat(quant, dim, lists, faiss.METRIC_INNER_PRODUCT)
    faiss.omp_set_num_threads(BUILD_THREADS)
    t0 = time.perf_counter()
    index.train(x)
    index.add(x)
    build_s = time.perf_counter() - t0

    def sweep_at():
        points = []
        for nprobe in NPROBES:
            if nprobe > lists:
                break
            index.nprobe = nprobe
            lat, hits = timed_queries(lambda one: index.search(one, K)[1][0], q, reps)
            points.append({"nprobe": nprobe, **figures(lat, hits, exact)})
        return points

    return {"version": faiss.__version__, "index": "IndexIVFFlat, inner product", "lists": lists,
            "query_threads": threads, "build_s": round(build_s, 2),
            **sweeps(faiss.omp_set_num_threads, sweep_at, threads, single)}


def run_hnswlib(x, q, exact, reps, threads, single):
    import hnswlib
    from importlib.metadata import version
    index = hnswlib.Index(space="ip", dim=x.shape[1])
    t0 = time.perf_counter()
    index.init_index(max_elements=len(x), M=16, ef_construction=200)
    index.set_num_threads(BUILD_THREADS)
    index.add_items(x)
    build_s = time.perf_counter() - t0

    def sweep_at():
        points = []
        for ef in (16, 32, 64, 128, 256):
            index.set_ef(ef)
            lat, hits = timed_queries(lambda one: index.knn_query(one, k=K)[0][0], q, reps)
            points.append({"ef": ef, **figures(lat, hits, exact)})
        return points

    return {"version": version("hnswlib"), "index": "HNSW M 16 ef_construction 200, inner product",
            "query_threads": threads, "build_s": round(build_s, 2),
            **sweeps(index.set_num_threads, sweep_at, threads, single)}


def minilm_pair():
    """The largest cached MiniLM base/questions pair, as (base, questions) paths, or none:
    a demo pair (`...base-<n>...` beside `...questions...`) or what vector_embed.py
    writes (`minilm_<n>_<q>_base.npy` beside `minilm_<n>_<q>_queries.npy`)."""
    cache = Path(os.environ.get("KORVEL_BENCH_CACHE", os.path.expanduser("~/.cache/korvel-bench")))
    best = None
    for base in cache.glob("*minilm*base*.npy"):
        embedded = re.fullmatch(r"minilm_(\d+)_\d+_base\.npy", base.name)
        if embedded:
            n, qs = int(embedded.group(1)), [base.with_name(base.name.replace("_base", "_queries"))]
            qs = [q for q in qs if q.exists()]
        else:
            m = re.search(r"base-(\d+)", base.name)
            n = int(m.group(1)) if m else None
            qs = sorted(cache.glob(base.name.split("base")[0] + "questions*.npy"))
        if n is not None and qs and (best is None or n > best[0]):
            best = (n, base, qs[0])
    return None if best is None else best[1:]


def run_ours(exe, rows_path, q_path, dim, reps, scratch, exact, optimize, keep, single=False) -> dict:
    """One run of bench_table_vector. `keep` holds the table: the first run builds it
    (and optimizes it with `optimize`), later runs only search it. `single` pins the run
    to one CPU: the engine sizes its pools from the CPUs it may use, so its reader pool
    has one thread and the query runs on one CPU."""
    out = Path(scratch) / "ours.json"
    cmd = [str(exe), f"--vectors={rows_path}", f"--queries={q_path}", f"--out={out}", f"--dim={dim}",
           f"--repetitions={reps}", f"--k={K}", f"--keep-table={keep}"] + (["--optimize"] if optimize else [])
    pin = (lambda: os.sched_setaffinity(0, {one_cpu()})) if single else None
    subprocess.run(cmd, check=True, preexec_fn=pin)
    ours = json.loads(out.read_text())
    doc = {"api": "table vector search, default settings", "superfiles": ours["superfiles"],
           "fine_clusters": ours["fine_clusters"], "cold_first_query_us": round(ours["cold_first_query_us"], 1),
           **figures(ours["latency_us"], ours["hits"], exact)}
    if not single:
        doc["build_s"] = round(ours["build_s"], 2)
    if optimize:
        doc.update(optimize_s=round(ours["optimize_s"], 2), stamped_laws=ours["stamped_laws"])
    return doc


def run_cold_python(rows, qs, scratch, latency_ms: int, cold: int, commit_rows: int = 65536) -> dict:
    """The first `cold` queries from Python, each through a new connection whose storage
    adds `latency_ms` to every request (bench/cold_queries.py), over a catalog table of
    the same rows appended `commit_rows` at a time, as the C++ driver commits them."""
    import korvel
    import pyarrow as pa
    root = Path(scratch) / "cold_catalog"
    db = korvel.connect(str(root))
    dim = rows.shape[1]
    table = db.create_table("vecs", pa.schema([("emb", pa.list_(pa.float32(), dim))]),
                            korvel.IndexSpec().vector("emb", dim, "cosine"))
    for first in range(0, len(rows), commit_rows):
        block = np.ascontiguousarray(rows[first:first + commit_rows], dtype=np.float32)
        table.append(pa.table({"emb": pa.FixedSizeListArray.from_arrays(pa.array(block.reshape(-1)), dim)}))
    del table, db
    qfile, out = Path(scratch) / "cold_queries.json", Path(scratch) / "cold.json"
    qfile.write_text(json.dumps({"kind": "vector", "column": "emb",
                                 "cases": {"top10": [[q.tolist(), K] for q in qs[:cold]]}}))
    subprocess.run([sys.executable, str(HERE / "cold_queries.py"), "--catalog", str(root), "--table", "vecs",
                    "--queries", str(qfile), "--out", str(out), "--latency-ms", str(latency_ms)], check=True)
    got = json.loads(out.read_text())["cases"]["top10"]
    us = [x for x in got["cold_us"] if x >= 0]
    rt = [x for x in got["round_trips"] if x >= 0]
    return {"latency_ms_per_request": latency_ms, "queries": len(us), "p50_ms": round(pct(us, 50) / 1000, 1),
            "p99_ms": round(pct(us, 99) / 1000, 1), "round_trips_p50": pct(rt, 50) if rt else None,
            "round_trips_max": max(rt) if rt else None}


def versus(ours, peer_sweep) -> dict:
    """Ours beside the faiss setting that first reaches our recall."""
    at = first_reaching(peer_sweep, ours["recall_at_10"])
    return {"faiss_at_our_recall": at, "qps_vs_faiss": round(ours["qps"] / at["qps"], 3)}


def run_case(exe, rows, qs, reps, scratch, threads, optimize=False, single=True) -> dict:
    """Ours and both peers on one set of rows and queries (float32, one row per vector):
    the queries at `threads` threads and (single) on one thread pinned to one CPU."""
    dim = rows.shape[1]
    large = len(rows) >= LARGE
    exact = exact_top_blocked(rows, qs, threads) if large else exact_top(rows, qs)
    rows_path, q_path = Path(scratch) / "rows.f32", Path(scratch) / "queries.f32"
    if isinstance(rows, np.memmap):
        rows_path = Path(rows.filename)  # little-endian f32 rows already
    else:
        rows.astype("<f4").tofile(rows_path)
    qs.astype("<f4").tofile(q_path)
    written, optimized_dir = Path(scratch) / "written", Path(scratch) / "optimized"
    run = lambda keep, opt, one: run_ours(exe, rows_path, q_path, dim, reps, scratch, exact, opt, keep, one)
    korvel = run(written, False, False)
    optimized = run(optimized_dir, True, False) if optimize else None
    # The kept tables searched again, on one CPU (an optimized table is not optimized again).
    korvel_1 = run(written, False, True) if single else None
    optimized_1 = run(optimized_dir, False, True) if single and optimize else None
    x = unit_rows(rows)
    q = unit(qs).astype(np.float32)
    faiss_doc = run_faiss(x, q, max(1, min(korvel["fine_clusters"], len(x))), exact, reps, threads, single)
    hnsw_doc = run_hnswlib(x, q, exact, reps, threads, single)
    for doc in (faiss_doc, hnsw_doc):
        doc["at_target"] = first_reaching(doc["sweep"], TARGET)
        doc["at_our_recall"] = first_reaching(doc["sweep"], korvel["recall_at_10"])
    doc = {"rows": len(rows), "queries": len(qs), "dim": dim, "korvel": korvel, "faiss_ivf": faiss_doc,
           "hnswlib": hnsw_doc,
           "qps_vs_faiss_at_our_recall": round(korvel["qps"] / faiss_doc["at_our_recall"]["qps"], 3)}
    if optimized:
        at = first_reaching(faiss_doc["sweep"], optimized["recall_at_10"])
        doc.update(korvel_optimized=optimized, faiss_at_optimized_recall=at,
                   optimized_qps_vs_faiss_at_its_recall=round(optimized["qps"] / at["qps"], 3))
    if single:
        one = {"cpu": one_cpu(), "korvel": {**korvel_1, **versus(korvel_1, faiss_doc["single_thread_sweep"])},
               "hnswlib_at_target": first_reaching(hnsw_doc["single_thread_sweep"], TARGET)}
        if optimized_1:
            one["korvel_optimized"] = {**optimized_1, **versus(optimized_1, faiss_doc["single_thread_sweep"])}
        doc["single_thread"] = one
    return doc


def cold_only(args, load_start: float) -> int:
    """The synthetic case's cold figures from Python, put beside its stored figures."""
    out = HERE / "results" / "table_vector.json"
    result = json.loads(out.read_text())
    rows = np.memmap(mixture_file(args.rows, 7), dtype="<f4", mode="r").reshape(-1, DIM)
    qs = np.fromfile(cached("queries", args.queries, 99), dtype="<f4").reshape(-1, DIM)
    name = "synthetic" if args.rows == 200000 else f"synthetic_{args.rows}"
    with tempfile.TemporaryDirectory() as tmp:
        cold = run_cold_python(rows, qs, tmp, args.latency_ms, args.cold)
    cold |= {"date": dt.date.today().isoformat(), "cpus": len(os.sched_getaffinity(0)),
             "load_average_1m_start": load_start, "load_average_1m_end": load_now()}
    result["cases"][name]["korvel"]["cold_from_python"] = cold
    out.write_text(json.dumps(result, indent=2) + "\n")
    print(name, "cold from Python:", cold)
    return 0


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(HERE.parent / "build-bench"))
    ap.add_argument("--rows", type=int, default=200000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--peer-threads", type=int, default=2)
    ap.add_argument("--optimize", action="store_true", help="also search the table after its optimize")
    ap.add_argument("--no-single-thread", dest="single", action="store_false",
                    help="leave out the runs on one query thread pinned to one CPU")
    ap.add_argument("--merge", action="store_true",
                    help="only the synthetic case, stored as synthetic_<rows> beside the cases already in the results")
    ap.add_argument("--cold", type=int, default=20, help="queries also run cold from Python (0: none)")
    ap.add_argument("--latency-ms", type=int, default=20, help="storage latency per request, cold runs")
    ap.add_argument("--cold-only", action="store_true",
                    help="only the cold runs of the synthetic case, stored beside its other figures")
    args = ap.parse_args()
    exe = Path(args.build_dir) / "bench" / "bench_table_vector"
    load_start = load_now()
    if args.cold_only:
        return cold_only(args, load_start)

    cases = {}
    rows = np.memmap(mixture_file(args.rows, 7), dtype="<f4", mode="r").reshape(-1, DIM)
    qs = np.fromfile(cached("queries", args.queries, 99), dtype="<f4").reshape(-1, DIM)
    name = f"synthetic_{args.rows}" if args.merge else "synthetic"
    with tempfile.TemporaryDirectory() as tmp:
        cases[name] = {"generator": "64-component Gaussian mixture, seeds 7 (rows) and 99 (queries)",
                       "load_average_1m_start": load_start,
                       **run_case(exe, rows, qs, args.repetitions, tmp, args.peer_threads, args.optimize, args.single)}
        if args.cold:
            cases[name]["korvel"]["cold_from_python"] = run_cold_python(rows, qs, tmp, args.latency_ms, args.cold)
    cases[name]["load_average_1m_end"] = load_now()
    del rows
    pair = None if args.merge else minilm_pair()
    if pair:
        base, questions = (np.load(p).astype(np.float32) for p in pair)
        with tempfile.TemporaryDirectory() as tmp:
            cases["minilm"] = {"source": f"cached embeddings {pair[0].name} and {pair[1].name}",
                               **run_case(exe, base, questions, args.repetitions, tmp, args.peer_threads, args.optimize, args.single)}
    elif not args.merge:
        cases["minilm"] = {"skipped": "no cached MiniLM embeddings were found"}

    result = {
        "date": dt.date.today().isoformat(),
        "machine": {"cpu": cpu_model(), "query_threads": 1, "cpus": len(os.sched_getaffinity(0)),
                    "peer_query_threads": args.peer_threads, "python": platform.python_version(),
                    "load_average_1m_start": load_start, "load_average_1m": load_now()},
        "metric": "cosine",
        "k": K,
        "repetitions": args.repetitions,
        "cases": cases,
    }
    out = HERE / "results" / "table_vector.json"
    if out.exists():
        # Cases this run did not measure (the million rows of a `--merge` run) are kept.
        kept = json.loads(out.read_text())
        if args.merge:
            kept["cases"].update(cases)
            result = kept
        else:
            result["cases"] = {**kept.get("cases", {}), **cases}
    out.write_text(json.dumps(result, indent=2) + "\n")
    for name, c in cases.items():
        if "korvel" not in c:
            print(name, c)
            continue
        print(name, "ours:", c["korvel"])
        if "korvel_optimized" in c:
            print(name, "ours after optimize:", c["korvel_optimized"])
        print(name, "faiss at target:", c["faiss_ivf"]["at_target"], "at our recall:", c["faiss_ivf"]["at_our_recall"])
        print(name, "hnswlib at target:", c["hnswlib"]["at_target"])
        if "single_thread" in c:
            print(name, "one thread:", json.dumps(c["single_thread"]))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
