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
figures are QPS (1e6 / mean latency), p50 and p99. Each peer is reported at its first
setting reaching recall@10 >= 0.95 and at its first setting reaching our recall.
Recall@10 is against the exact cosine neighbours (numpy, float64). The cold first query
of ours is timed on a handle opened afresh over the same storage.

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


def figures(lat, hits, exact) -> dict:
    lat = np.asarray(lat)
    return {"qps": round(1e6 / float(lat.mean()), 1), "p50_us": round(pct(lat, 50), 1),
            "p99_us": round(pct(lat, 99), 1), "recall_at_10": round(recall(hits, exact), 4)}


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


def run_faiss(x, q, lists, exact, reps, threads):
    import faiss
    dim = x.shape[1]
    quant = faiss.IndexFlatIP(dim)
    index = faiss.IndexIVFFlat(quant, dim, lists, faiss.METRIC_INNER_PRODUCT)
    faiss.omp_set_num_threads(BUILD_THREADS)
    t0 = time.perf_counter()
    index.train(x)
    index.add(x)
    build_s = time.perf_counter() - t0
    faiss.omp_set_num_threads(threads)
    points = []
    for nprobe in (1, 2, 4, 8, 16, 32, 64, 128):
        if nprobe > lists:
            break
        index.nprobe = nprobe
        lat, hits = timed_queries(lambda one: index.search(one, K)[1][0], q, reps)
        points.append({"nprobe": nprobe, **figures(lat, hits, exact)})
    return {"version": faiss.__version__, "index": "IndexIVFFlat, inner product", "lists": lists,
            "query_threads": threads, "build_s": round(build_s, 2), "sweep": points}


def run_hnswlib(x, q, exact, reps, threads):
    import hnswlib
    from importlib.metadata import version
    index = hnswlib.Index(space="ip", dim=x.shape[1])
    t0 = time.perf_counter()
    index.init_index(max_elements=len(x), M=16, ef_construction=200)
    index.set_num_threads(BUILD_THREADS)
    index.add_items(x)
    build_s = time.perf_counter() - t0
    index.set_num_threads(threads)
    points = []
    for ef in (16, 32, 64, 128, 256):
        index.set_ef(ef)
        lat, hits = timed_queries(lambda one: index.knn_query(one, k=K)[0][0], q, reps)
        points.append({"ef": ef, **figures(lat, hits, exact)})
    return {"version": version("hnswlib"), "index": "HNSW M 16 ef_construction 200, inner product",
            "query_threads": threads, "build_s": round(build_s, 2), "sweep": points}


def minilm_pair():
    """The largest cached MiniLM base/questions pair, as (base, questions) paths, or none."""
    cache = Path(os.environ.get("KORVEL_BENCH_CACHE", os.path.expanduser("~/.cache/korvel-bench")))
    best = None
    for base in cache.glob("*minilm*base*.npy"):
        m = re.search(r"base-(\d+)", base.name)
        qs = sorted(cache.glob(base.name.split("base")[0] + "questions*.npy"))
        if m and qs and (best is None or int(m.group(1)) > best[0]):
            best = (int(m.group(1)), base, qs[0])
    return None if best is None else best[1:]


def run_ours(exe, rows_path, q_path, dim, reps, scratch, exact, optimize) -> dict:
    out = Path(scratch) / "ours.json"
    subprocess.run([str(exe), f"--vectors={rows_path}", f"--queries={q_path}", f"--out={out}", f"--dim={dim}",
                    f"--repetitions={reps}", f"--k={K}"] + (["--optimize"] if optimize else []), check=True)
    ours = json.loads(out.read_text())
    doc = {"api": "table vector search, default settings", "superfiles": ours["superfiles"],
           "fine_clusters": ours["fine_clusters"], "build_s": round(ours["build_s"], 2),
           "cold_first_query_us": round(ours["cold_first_query_us"], 1),
           **figures(ours["latency_us"], ours["hits"], exact)}
    if optimize:
        doc.update(optimize_s=round(ours["optimize_s"], 2), stamped_laws=ours["stamped_laws"])
    return doc


def run_case(exe, rows, qs, reps, scratch, threads, optimize=False) -> dict:
    """Ours and both peers on one set of rows and queries (float32, one row per vector)."""
    dim = rows.shape[1]
    exact = exact_top(rows, qs)
    rows_path, q_path = Path(scratch) / "rows.f32", Path(scratch) / "queries.f32"
    rows.astype("<f4").tofile(rows_path)
    qs.astype("<f4").tofile(q_path)
    korvel = run_ours(exe, rows_path, q_path, dim, reps, scratch, exact, False)
    optimized = run_ours(exe, rows_path, q_path, dim, reps, scratch, exact, True) if optimize else None
    x = unit(rows).astype(np.float32)
    q = unit(qs).astype(np.float32)
    faiss_doc = run_faiss(x, q, max(1, min(korvel["fine_clusters"], len(x))), exact, reps, threads)
    hnsw_doc = run_hnswlib(x, q, exact, reps, threads)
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
    return doc


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(HERE.parent / "build-bench"))
    ap.add_argument("--rows", type=int, default=200000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--peer-threads", type=int, default=2)
    ap.add_argument("--optimize", action="store_true", help="also search the table after its optimize")
    args = ap.parse_args()
    exe = Path(args.build_dir) / "bench" / "bench_table_vector"
    load_start = round(os.getloadavg()[0], 1)

    cases = {}
    rows = np.fromfile(cached("rows", args.rows, 7), dtype="<f4").reshape(-1, DIM)
    qs = np.fromfile(cached("queries", args.queries, 99), dtype="<f4").reshape(-1, DIM)
    with tempfile.TemporaryDirectory() as tmp:
        cases["synthetic"] = {"generator": "64-component Gaussian mixture, seeds 7 (rows) and 99 (queries)",
                              **run_case(exe, rows, qs, args.repetitions, tmp, args.peer_threads, args.optimize)}
    del rows
    pair = minilm_pair()
    if pair:
        base, questions = (np.load(p).astype(np.float32) for p in pair)
        with tempfile.TemporaryDirectory() as tmp:
            cases["minilm"] = {"source": f"cached embeddings {pair[0].name} and {pair[1].name}",
                               **run_case(exe, base, questions, args.repetitions, tmp, args.peer_threads, args.optimize)}
    else:
        cases["minilm"] = {"skipped": "no cached MiniLM embeddings were found"}

    result = {
        "date": dt.date.today().isoformat(),
        "machine": {"cpu": cpu_model(), "query_threads": 1, "cpus": len(os.sched_getaffinity(0)),
                    "peer_query_threads": args.peer_threads, "python": platform.python_version(),
                    "load_average_1m_start": load_start, "load_average_1m": round(os.getloadavg()[0], 1)},
        "metric": "cosine",
        "k": K,
        "repetitions": args.repetitions,
        "cases": cases,
    }
    (HERE / "results" / "table_vector.json").write_text(json.dumps(result, indent=2) + "\n")
    for name, c in cases.items():
        if "korvel" not in c:
            print(name, c)
            continue
        print(name, "ours:", c["korvel"])
        if "korvel_optimized" in c:
            print(name, "ours after optimize:", c["korvel_optimized"])
        print(name, "faiss at target:", c["faiss_ivf"]["at_target"], "at our recall:", c["faiss_ivf"]["at_our_recall"])
        print(name, "hnswlib at target:", c["hnswlib"]["at_target"])
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
