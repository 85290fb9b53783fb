#!/usr/bin/env python3
"""Table-level vector top-10 latency, QPS and recall, ours against faiss IVF and hnswlib.

A table with one cosine vector column is filled by the real writer (its commits train
the cell grid and pack rows by cell) and searched by bench_table_vector (C++,
in-process, one thread) through the table's vector search at its default settings. The
peers, on the same unit vectors and one thread: faiss-cpu IndexIVFFlat (inner product)
with as many lists as the table holds fine clusters, swept over nprobe, and hnswlib
(M 16, ef_construction 200) swept over ef. A query's latency is its fastest of
--repetitions runs after a warm-up; figures are QPS (1e6 / mean latency), p50 and p99.
Each peer is reported at its first setting reaching recall@10 >= 0.95. Recall@10 is
against the exact cosine neighbours (numpy, float64). The cold first query of ours is
timed on a handle opened afresh over the same storage.

Data: the seeded Gaussian mixture of run_vector_search.py (768 dimensions), cached
outside the repo (KORVEL_BENCH_DATA). Nothing is downloaded.

  python3 bench/run_table_vector.py --build-dir build-bench [--rows 100000] [--queries 200]

Writes bench/results/table_vector.json.
"""
from __future__ import annotations

import argparse
import datetime as dt
import json
import platform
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


def figures(lat, hits, exact) -> dict:
    lat = np.asarray(lat)
    return {"qps": round(1e6 / float(lat.mean()), 1), "p50_us": round(pct(lat, 50), 1),
            "p99_us": round(pct(lat, 99), 1), "recall_at_10": round(recall(hits, exact), 4)}


def timed_queries(search, q, reps):
    lat, hits = [], []
    for i in range(len(q)):
        one = q[i:i + 1]
        best = None
        for rep in range(reps + 1):
            s = time.perf_counter()
            ids = search(one)
            us = (time.perf_counter() - s) * 1e6
            if rep == 0:
                hits.append(list(map(int, ids)))
            else:
                best = us if best is None else min(best, us)
        lat.append(best)
    return lat, hits


def first_at_target(points):
    for p in points:
        if p["recall_at_10"] >= TARGET:
            return p
    return max(points, key=lambda p: p["recall_at_10"])


def run_faiss(x, q, lists, exact, reps):
    import faiss
    faiss.omp_set_num_threads(1)
    quant = faiss.IndexFlatIP(DIM)
    index = faiss.IndexIVFFlat(quant, DIM, lists, faiss.METRIC_INNER_PRODUCT)
    t0 = time.perf_counter()
    index.train(x)
    index.add(x)
    build_s = time.perf_counter() - t0
    points = []
    for nprobe in (1, 2, 4, 8, 16, 32, 64, 128):
        if nprobe > lists:
            break
        index.nprobe = nprobe
        lat, hits = timed_queries(lambda one: index.search(one, K)[1][0], q, reps)
        points.append({"nprobe": nprobe, **figures(lat, hits, exact)})
    return {"version": faiss.__version__, "index": "IndexIVFFlat, inner product", "lists": lists,
            "build_s": round(build_s, 2), "sweep": points, "at_target": first_at_target(points)}


def run_hnswlib(x, q, exact, reps):
    import hnswlib
    index = hnswlib.Index(space="ip", dim=DIM)
    t0 = time.perf_counter()
    index.init_index(max_elements=len(x), M=16, ef_construction=200)
    index.set_num_threads(1)
    index.add_items(x)
    build_s = time.perf_counter() - t0
    points = []
    for ef in (16, 32, 64, 128, 256):
        index.set_ef(ef)
        lat, hits = timed_queries(lambda one: index.knn_query(one, k=K)[0][0], q, reps)
        points.append({"ef": ef, **figures(lat, hits, exact)})
    return {"version": getattr(hnswlib, "__version__", "?"), "index": "HNSW M 16 ef_construction 200, inner product",
            "build_s": round(build_s, 2), "sweep": points, "at_target": first_at_target(points)}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(HERE.parent / "build-bench"))
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--repetitions", type=int, default=3)
    args = ap.parse_args()

    rows_path = cached("rows", args.rows, 7)
    q_path = cached("queries", args.queries, 99)
    rows = np.fromfile(rows_path, dtype="<f4").reshape(-1, DIM)
    qs = np.fromfile(q_path, dtype="<f4").reshape(-1, DIM)
    exact = exact_top(rows, qs)

    exe = Path(args.build_dir) / "bench" / "bench_table_vector"
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "ours.json"
        subprocess.run([str(exe), f"--vectors={rows_path}", f"--queries={q_path}", f"--out={out}", f"--dim={DIM}",
                        f"--repetitions={args.repetitions}", f"--k={K}"], check=True)
        ours = json.loads(out.read_text())
    x = unit(rows).astype(np.float32)
    q = unit(qs).astype(np.float32)
    faiss_doc = run_faiss(x, q, max(1, ours["fine_clusters"]), exact, args.repetitions)
    hnsw_doc = run_hnswlib(x, q, exact, args.repetitions)

    result = {
        "date": dt.date.today().isoformat(),
        "machine": {"cpu": cpu_model(), "threads": 1, "python": platform.python_version()},
        "data": {"rows": args.rows, "queries": args.queries, "dim": DIM, "metric": "cosine",
                 "generator": "64-component Gaussian mixture, seeds 7 (rows) and 99 (queries)",
                 "note": "synthetic only: no cached MiniLM embeddings were available to this run"},
        "korvel": {"api": "table vector search, default settings", "superfiles": ours["superfiles"],
                   "fine_clusters": ours["fine_clusters"], "build_s": round(ours["build_s"], 2),
                   "cold_first_query_us": round(ours["cold_first_query_us"], 1),
                   **figures(ours["latency_us"], ours["hits"], exact)},
        "faiss_ivf": faiss_doc,
        "hnswlib": hnsw_doc,
    }
    (HERE / "results" / "table_vector.json").write_text(json.dumps(result, indent=2) + "\n")
    print(json.dumps({k: result[k] for k in ("korvel",)}, indent=2))
    print("faiss at target:", faiss_doc["at_target"])
    print("hnswlib at target:", hnsw_doc["at_target"])
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
