"""The peers of the table vector benchmark, timed as ours is: one query per call from
Python, first call (a warm-up of other queries, then every query once in one shuffled
order), held to the same CPUs and threads.

  faiss    IndexIVFFlat, inner product on unit rows, for each list count given, nprobe
           swept over a fine grid; `omp_set_num_threads(<CPUs>)` and, on more than one
           CPU, `parallel_mode = 1` (without it one query searches its lists on one thread)
  hnswlib  inner product on unit rows, ef_construction 200, M 16 and 32, ef swept over a
           fine grid up to 768; `set_num_threads(<CPUs>)` for build and search
  exact    faiss IndexFlatIP over the same unit rows: every row scored for every query,
           the scan a vector index is there to avoid, timed the same way (its recall is 1
           up to ties); not a peer family, so never read at a recall

A peer is read at a recall by linear interpolation between the two neighbouring grid
points that bracket it (latency interpolated, QPS = 1e6 / latency), never at the first
coarse point past it; a recall beyond the sweep's best is reported as not reached.
"""
from __future__ import annotations

import random
import time

import numpy as np

K = 10
NPROBES = (*range(1, 17), 18, 20, 22, 24, 28, 32, 36, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 256)
EFS = (10, 12, 14, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448,
       512, 640, 768)
QUICK_NPROBES = (1, 2, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128)
QUICK_EFS = (16, 32, 64, 128, 256, 512, 768)


def recall(hits, exact) -> float:
    return float(np.mean([len(set(map(int, h[:K])) & set(map(int, e[:K]))) / K for h, e in zip(hits, exact)]))


def figures(lat_us, hits, exact) -> dict:
    lat = np.asarray(lat_us, dtype=np.float64)
    return {"qps": round(1e6 / float(lat.mean()), 1), "mean_us": round(float(lat.mean()), 1),
            "p50_us": round(float(np.percentile(lat, 50)), 1), "p99_us": round(float(np.percentile(lat, 99)), 1),
            "recall_at_10": round(recall(hits, exact), 4)}


def first_call(search, q, warm, seed: int = 5, answers: bool = False):
    """The warm-up queries first, then every query once in a fixed shuffled order; latency
    (µs) and the call's own answers (as lists of ints, or as returned with `answers`) come
    back in the queries' order."""
    for i in range(len(warm)):
        search(warm[i:i + 1])
    order = list(range(len(q)))
    random.Random(seed).shuffle(order)
    lat, hits = [0.0] * len(q), [None] * len(q)
    for i in order:
        one = q[i:i + 1]
        s = time.perf_counter()
        ids = search(one)
        lat[i] = (time.perf_counter() - s) * 1e6
        hits[i] = ids
    return lat, hits if answers else [list(map(int, h)) for h in hits]


def at_recall(points: list[dict], target: float, width: str) -> dict | None:
    """The sweep read at `target` recall: between the last point below it and the first
    at or above it (grid order), latency and width linear in recall. The narrowest point
    when the first point already reaches it; None when no point does."""
    for i, p in enumerate(points):
        if p["recall_at_10"] < target:
            continue
        if i == 0 or p["recall_at_10"] == target:
            return {**p, "interpolated": False, "target": target}
        lo = points[i - 1]
        t = (target - lo["recall_at_10"]) / (p["recall_at_10"] - lo["recall_at_10"])
        mean = lo["mean_us"] + t * (p["mean_us"] - lo["mean_us"])
        p50 = lo["p50_us"] + t * (p["p50_us"] - lo["p50_us"])
        return {width: round(lo[width] + t * (p[width] - lo[width]), 2), "qps": round(1e6 / mean, 1),
                "mean_us": round(mean, 1), "p50_us": round(p50, 1), "recall_at_10": target, "interpolated": True,
                "between": [lo[width], p[width]], "target": target}
    return None


def sweep(search, set_width, widths, width: str, q, warm, exact) -> list[dict]:
    points = []
    for w in widths:
        set_width(w)
        lat, hits = first_call(search, q, warm)
        points.append({width: w, **figures(lat, hits, exact)})
    return points


def run_faiss(x, q, warm, exact, lists: int, threads: int, quick: bool) -> dict:
    import faiss
    dim = x.shape[1]
    faiss.omp_set_num_threads(threads)
    index = faiss.IndexIVFFlat(faiss.IndexFlatIP(dim), dim, lists, faiss.METRIC_INNER_PRODUCT)
    t0 = time.perf_counter()
    index.train(x)
    index.add(x)
    build_s = time.perf_counter() - t0
    index.parallel_mode = 1 if threads > 1 else 0

    def set_nprobe(n):
        index.nprobe = n
    widths = [n for n in (QUICK_NPROBES if quick else NPROBES) if n <= lists]
    points = sweep(lambda one: index.search(one, K)[1][0], set_nprobe, widths, "nprobe", q, warm, exact)
    return {"name": f"faiss_ivf_flat_{lists}", "version": faiss.__version__, "index": "IndexIVFFlat, inner product",
            "lists": lists, "threads": threads, "parallel_mode": index.parallel_mode, "build_s": round(build_s, 2),
            "width": "nprobe", "sweep": points}


def run_hnswlib(x, q, warm, exact, m: int, threads: int, quick: bool) -> dict:
    import hnswlib
    from importlib.metadata import version
    index = hnswlib.Index(space="ip", dim=x.shape[1])
    t0 = time.perf_counter()
    index.init_index(max_elements=len(x), M=m, ef_construction=200, random_seed=100)
    index.set_num_threads(threads)
    index.add_items(x)
    build_s = time.perf_counter() - t0
    points = sweep(lambda one: index.knn_query(one, k=K)[0][0], index.set_ef, QUICK_EFS if quick else EFS, "ef", q,
                   warm, exact)
    return {"name": f"hnswlib_m{m}", "version": version("hnswlib"), "index": f"HNSW M {m} ef_construction 200, "
            "inner product", "m": m, "threads": threads, "build_s": round(build_s, 2), "width": "ef",
            "sweep": points}


EXACT = "exact_scan"


def run_exact(x, q, warm, exact, threads: int) -> dict:
    """A brute-force scan of every row per query, in the same first-call regime."""
    import faiss
    x, q, warm = (np.ascontiguousarray(a, dtype=np.float32) for a in (x, q, warm))
    faiss.omp_set_num_threads(threads)
    index = faiss.IndexFlatIP(x.shape[1])
    t0 = time.perf_counter()
    index.add(x)
    build_s = time.perf_counter() - t0
    lat, hits = first_call(lambda one: index.search(one, K)[1][0], q, warm)
    return {"name": EXACT, "version": faiss.__version__, "index": "IndexFlatIP, inner product (every row scored)",
            "threads": threads, "build_s": round(build_s, 2), "width": None, "sweep": [figures(lat, hits, exact)]}


def run_peers(x, q, warm, exact, threads: int, lists: list[int], ms: list[int], quick: bool, which: set[str]) -> dict:
    """Every peer variant: faiss at each list count, hnswlib at each M; the exact scan."""
    x, q, warm = (np.ascontiguousarray(a, dtype=np.float32) for a in (x, q, warm))
    out = {}
    if "exact" in which:
        out[EXACT] = run_exact(x, q, warm, exact, threads)
    if "faiss" in which:
        for n in lists:
            r = run_faiss(x, q, warm, exact, n, threads, quick)
            out[r["name"]] = r
    if "hnswlib" in which:
        for m in ms:
            r = run_hnswlib(x, q, warm, exact, m, threads, quick)
            out[r["name"]] = r
    return out


def best_at(peers: dict, family: str, target: float) -> dict | None:
    """The fastest variant of a peer family (faiss or hnswlib) at `target` recall."""
    best = None
    for name, p in peers.items():
        if not name.startswith(family):
            continue
        got = at_recall(p["sweep"], target, p["width"])
        if got and (best is None or got["qps"] > best["qps"]):
            best = {"variant": name, **got}
    return best
