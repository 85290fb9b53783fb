#!/usr/bin/env python3
"""Per-superfile vector top-10 latency and recall at 768 dimensions, ours against faiss.

One superfile of N rows with a 768-d cosine vector column (default sq16 rerank codec) is
built by the real superfile builder and searched by bench_vector_search (C++, in-process,
one thread): SuperfileReader::vector_search, i.e. the nprobe nearest centroids, the 1-bit
shortlist of k x rerank_mult rows (256 unless the caller sets it; 4 and 40 are run too
to show what a narrow shortlist costs) and the exact sq16 rerank. The peer is faiss-cpu's
IndexIVFScalarQuantizer (16-bit float codes, inner product on unit vectors) with the same
number of lists, trained on the same rows, searched one query at a time on one thread
with the same nprobe. A query's latency is its fastest of --repetitions runs after a
warm-up; figures are p50 and p99 over the queries. Recall@10 is against the exact
cosine neighbours (numpy, float64).

Data: a seeded 64-component Gaussian mixture (as bench/vector/vector_region_peers.py),
the queries drawn from the same mixture but not among the rows; cached outside the repo
(KORVEL_BENCH_DATA, default /tmp/korvel-bench-data). Nothing is downloaded.

  python3 bench/run_vector_search.py --build-dir build-bench [--rows 100000] [--queries 200]

Writes bench/results/vector_search.json and the section between the markers in
bench/README.md.
"""
from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

DIM = 768
K = 10
HERE = Path(__file__).resolve().parent
README_BEGIN = "<!-- vector_search:begin -->"
README_END = "<!-- vector_search:end -->"


def mixture(n: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(1234)
    centers = rng.standard_normal((64, DIM), dtype=np.float32)
    r2 = np.random.default_rng(seed)
    which = r2.integers(0, 64, size=n)
    return (centers[which] + np.float32(0.35) * r2.standard_normal((n, DIM), dtype=np.float32)).astype("<f4")


def cached(name: str, n: int, seed: int) -> Path:
    base = Path(os.environ.get("KORVEL_BENCH_DATA", "/tmp/korvel-bench-data"))
    base.mkdir(parents=True, exist_ok=True)
    p = base / f"{name}-{n}x{DIM}-s{seed}.f32"
    if not p.exists() or p.stat().st_size != n * DIM * 4:
        mixture(n, seed).tofile(p)
    return p


def unit(x: np.ndarray) -> np.ndarray:
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def exact_top(rows: np.ndarray, qs: np.ndarray) -> np.ndarray:
    r = unit(rows.astype(np.float64))
    q = unit(qs.astype(np.float64))
    out = np.empty((len(q), K), dtype=np.int64)
    for i in range(0, len(q), 64):
        s = q[i:i + 64] @ r.T
        out[i:i + 64] = np.argsort(-s, axis=1, kind="stable")[:, :K]
    return out


def recall(hits, exact) -> float:
    return float(np.mean([len(set(map(int, h[:K])) & set(map(int, e))) / K for h, e in zip(hits, exact)]))


def pct(xs, p) -> float:
    return float(np.percentile(np.asarray(xs), p))


def run_faiss(rows, qs, lists, nprobes, reps):
    import faiss
    faiss.omp_set_num_threads(1)
    x = unit(rows).astype(np.float32)
    q = unit(qs).astype(np.float32)
    quant = faiss.IndexFlatIP(DIM)
    index = faiss.IndexIVFScalarQuantizer(quant, DIM, lists, faiss.ScalarQuantizer.QT_fp16,
                                          faiss.METRIC_INNER_PRODUCT)
    t0 = time.perf_counter()
    index.train(x)
    index.add(x)
    build_s = time.perf_counter() - t0
    out = []
    for nprobe in nprobes:
        index.nprobe = nprobe
        lat, hits = [], []
        for i in range(len(q)):
            one = q[i:i + 1]
            best = None
            for rep in range(reps + 1):
                s = time.perf_counter()
                _, ids = index.search(one, K)
                us = (time.perf_counter() - s) * 1e6
                if rep == 0:
                    hits.append(ids[0].tolist())
                else:
                    best = us if best is None else min(best, us)
            lat.append(best)
        out.append({"nprobe": nprobe, "latency_us": lat, "hits": hits})
    return build_s, out, faiss.__version__


def faiss_call_overhead_us() -> float:
    """faiss's fixed cost of one single-query search from Python: the median of 2,000
    searches of an index holding one vector."""
    import faiss
    faiss.omp_set_num_threads(1)
    f = faiss.IndexFlatIP(DIM)
    one = np.zeros((1, DIM), dtype=np.float32)
    one[0, 0] = 1.0
    f.add(one)
    f.search(one, 1)
    ts = []
    for _ in range(2000):
        t = time.perf_counter()
        f.search(one, 1)
        ts.append(time.perf_counter() - t)
    return sorted(ts)[len(ts) // 2] * 1e6


def cpu_model() -> str:
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(HERE.parent / "build-bench"))
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--nprobe", default="1,4,16,64")
    ap.add_argument("--rerank-mult", default="4,40,256",
                    help="shortlist multipliers to run (k x m rows reranked; 256 is the default when none is given)")
    ap.add_argument("--repetitions", type=int, default=3)
    args = ap.parse_args()
    load_start = round(os.getloadavg()[0], 1)

    rows_path = cached("rows", args.rows, 7)
    q_path = cached("queries", args.queries, 99)
    rows = np.fromfile(rows_path, dtype="<f4").reshape(-1, DIM)
    qs = np.fromfile(q_path, dtype="<f4").reshape(-1, DIM)
    exact = exact_top(rows, qs)
    nprobes = [int(x) for x in args.nprobe.split(",") if x]

    exe = Path(args.build_dir) / "bench" / "bench_vector_search"
    mults = [int(x) for x in args.rerank_mult.split(",") if x]
    ours_by_mult = {}
    with tempfile.TemporaryDirectory() as tmp:
        for m in mults:
            out = Path(tmp) / f"ours-{m}.json"
            subprocess.run([str(exe), f"--vectors={rows_path}", f"--queries={q_path}", f"--out={out}",
                            f"--nprobe={args.nprobe}", f"--rerank-mult={m}",
                            f"--repetitions={args.repetitions}", f"--k={K}"], check=True)
            ours_by_mult[m] = json.loads(out.read_text())
    ours = ours_by_mult[mults[0]]
    lists = ours["lists"]
    f_build, f_runs, f_version = run_faiss(rows, qs, lists, nprobes, args.repetitions)
    f_call = faiss_call_overhead_us()

    table = []
    for i, f in enumerate(f_runs):
        row = {"nprobe": f["nprobe"],
               "faiss_ivf_sq_fp16": {"p50_us": pct(f["latency_us"], 50), "p99_us": pct(f["latency_us"], 99),
                                     "p50_us_without_call_overhead": pct(f["latency_us"], 50) - f_call,
                                     "recall_at_10": recall(f["hits"], exact)}}
        for m in mults:
            o = ours_by_mult[m]["runs"][i]
            row[f"korvel_rerank_mult_{m}"] = {"p50_us": pct(o["latency_us"], 50), "p99_us": pct(o["latency_us"], 99),
                                              "recall_at_10": recall(o["hits"], exact)}
        table.append(row)
    result = {
        "date": dt.date.today().isoformat(),
        "machine": {"cpu": cpu_model(), "threads": 1, "python": platform.python_version(),
                    "load_average": round(os.getloadavg()[0], 1), "load_average_start": load_start},
        "data": {"rows": args.rows, "queries": args.queries, "dim": DIM, "metric": "cosine",
                 "generator": "64-component Gaussian mixture, seeds 7 (rows) and 99 (queries)"},
        "korvel": {"codec": "sq16", "lists": lists, "rerank_mults": mults,
                   "build_s": ours["build_s"], "file_MB": ours["file_bytes"] / 1e6},
        "faiss": {"version": f_version, "index": "IndexIVFScalarQuantizer QT_fp16, inner product",
                  "lists": lists, "build_s": f_build, "call_overhead_us": round(f_call, 2)},
        "runs": table,
    }
    res_path = HERE / "results" / "vector_search.json"
    res_path.write_text(json.dumps(result, indent=2) + "\n")

    lines = [README_BEGIN, "",
             f"Latest figures ({args.rows:,} rows x {DIM}, cosine, {args.queries} queries, one thread, "
             f"{lists} lists, {cpu_model()}, load average {load_start} at start and "
             f"{result['machine']['load_average']} at end; faiss's fixed "
             f"per-call cost from Python, {f_call:.1f} us, is shown taken out in the last columns; speed ratio = "
             f"faiss p50 / ours, above 1 = ours faster, raw and with faiss's call cost taken out):", "",
             "| nprobe | index | p50 us | p99 us | recall@10 | p50 us without the call cost | speed ratio to faiss | "
             "same, faiss without call cost |",
             "|---|---|---|---|---|---|---|---|"]
    for r in table:
        f = r["faiss_ivf_sq_fp16"]
        for m in mults:
            o = r[f"korvel_rerank_mult_{m}"]
            lines.append(f"| {r['nprobe']} | korvel, shortlist k x {m} | {o['p50_us']:.0f} | {o['p99_us']:.0f} | "
                         f"{o['recall_at_10']:.3f} | | {f['p50_us'] / o['p50_us']:.2f} | "
                         f"{f['p50_us_without_call_overhead'] / o['p50_us']:.2f} |")
        lines.append(f"| {r['nprobe']} | faiss IVF-SQ fp16 | {f['p50_us']:.0f} | {f['p99_us']:.0f} | "
                     f"{f['recall_at_10']:.3f} | {f['p50_us_without_call_overhead']:.0f} | | |")
    lines += ["", README_END]
    readme = HERE / "README.md"
    text = readme.read_text()
    block = "\n".join(lines)
    if README_BEGIN in text and README_END in text:
        a, b = text.index(README_BEGIN), text.index(README_END) + len(README_END)
        text = text[:a] + block + text[b:]
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    readme.write_text(text)
    print(json.dumps(table, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
