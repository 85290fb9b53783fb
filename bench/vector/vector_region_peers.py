#!/usr/bin/env python3
"""Region build throughput against peers, all on the same vectors in one run.

Builds one IVF index over N vectors of 768 dimensions (cosine) with:
  * ours: the vector region builder (bench/vector/vector_region_build, Google Benchmark),
  * faiss-cpu: IndexIVFScalarQuantizer (16-bit float codes, inner product on unit
    vectors) with the same number of lists our builder picks, trained on the same
    sample size,
  * hnswlib: an HNSW graph (M=16, ef_construction=100); not an IVF index, shown as the
    common alternative build.
Each build runs in its own process with --threads threads (2 unless given); peak memory is that process's max
RSS (getrusage) and its growth over the loaded input. Writes
bench/results/vector_region_build.json.

  python3 bench/vector/vector_region_peers.py --build-dir build-vecwriter [--rows 100000]

The vectors are a seeded Gaussian mixture, generated here and cached outside the repo
(KORVEL_BENCH_DATA, default /tmp/korvel-bench-data); nothing is downloaded.
"""
import argparse
import json
import os
import platform
import resource
import subprocess
import sys
import time

DIM = 768
THREADS = 2
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def cluster_count(n, s):
    """The number of lists our streaming build picks for n rows and s sample rows."""
    m = min(n // 1000, 4096)
    p = 1
    if n >= 2000:
        while p < m:
            p <<= 1
    k0 = p if m * m > p * (p // 2) else p // 2
    return min(max(k0, 64), max(n, 1), max(s, 1))


def make_data(path, n):
    import numpy as np
    if os.path.exists(path) and os.path.getsize(path) == n * DIM * 4:
        return
    rng = np.random.default_rng(1234)
    centers = rng.standard_normal((64, DIM), dtype=np.float32)
    which = rng.integers(0, 64, size=n)
    x = centers[which] + np.float32(0.35) * rng.standard_normal((n, DIM), dtype=np.float32)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    x.astype("<f4").tofile(path)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def run_peer(name, path, n, threads):
    import numpy as np
    x = np.fromfile(path, dtype="<f4", count=n * DIM).reshape(n, DIM)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    base = peak_mb()
    t0 = time.perf_counter()
    if name == "faiss_ivf_sq_fp16":
        import faiss
        faiss.omp_set_num_threads(threads)
        s = min(n, 262144)
        k = cluster_count(n, s)
        quantizer = faiss.IndexFlatIP(DIM)
        index = faiss.IndexIVFScalarQuantizer(quantizer, DIM, k, faiss.ScalarQuantizer.QT_fp16,
                                              faiss.METRIC_INNER_PRODUCT)
        index.cp.niter = 5
        index.cp.max_points_per_centroid = max(1, s // k)
        index.train(x[np.random.default_rng(7).choice(n, s, replace=False)] if s < n else x)
        index.add(x)
        extra = {"nlist": k}
    elif name == "hnswlib_hnsw":
        import hnswlib
        index = hnswlib.Index(space="cosine", dim=DIM)
        index.init_index(max_elements=n, M=16, ef_construction=100, random_seed=7)
        index.set_num_threads(threads)
        index.add_items(x, np.arange(n))
        extra = {"M": 16, "ef_construction": 100}
    else:
        raise SystemExit(f"unknown peer {name}")
    secs = time.perf_counter() - t0
    print(json.dumps({"rows_per_s": n / secs, "seconds": secs, "peak_rss_mb": peak_mb(),
                      "rss_growth_mb": peak_mb() - base, **extra}))


def median_run(runs):
    """The run of median build time among repeated runs."""
    return sorted(runs, key=lambda r: r["seconds"])[len(runs) // 2]


def run_ours(build_dir, path, n, threads):
    exe = os.path.join(build_dir, "bench", "vector", "vector_region_build")
    env = dict(os.environ, KORVEL_BENCH_VECTORS=path, KORVEL_BENCH_ROWS=str(n), KORVEL_BENCH_THREADS=str(threads))
    out = subprocess.run([exe, "--benchmark_format=json"], env=env, check=True, capture_output=True, text=True).stdout
    b = json.loads(out)["benchmarks"][0]
    return {"rows_per_s": b["rows_per_s"], "seconds": b["real_time"], "peak_rss_mb": b["peak_rss_mb"],
            "rss_growth_mb": b["rss_growth_mb"], "region_mb": b["region_mb"],
            "nlist": cluster_count(n, min(n, 262144))}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build-bench"))
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--threads", type=int, default=THREADS)
    ap.add_argument("--peers", default="faiss_ivf_sq_fp16,hnswlib_hnsw", help="the peers to run, comma-separated")
    ap.add_argument("--peer")
    ap.add_argument("--data")
    ap.add_argument("--make-data", action="store_true")
    ap.add_argument("--out", default=os.path.join(REPO, "bench", "results", "vector_region_build.json"))
    a = ap.parse_args()
    if a.peer:
        run_peer(a.peer, a.data, a.rows, a.threads)
        return
    if a.make_data:
        make_data(a.data, a.rows)
        return
    load_start = round(os.getloadavg()[0], 1)
    data_dir = os.environ.get("KORVEL_BENCH_DATA", "/tmp/korvel-bench-data")
    path = os.path.join(data_dir, f"mixture_{a.rows}x{DIM}.f32")
    # In a child: a child's max RSS starts from its parent's, so the parent stays small.
    subprocess.run([sys.executable, __file__, "--make-data", "--data", path, "--rows", str(a.rows)], check=True)
    reps = max(1, a.repetitions)
    ours = median_run([run_ours(a.build_dir, path, a.rows, a.threads) for _ in range(reps)])
    peers = {}
    for name in [p for p in a.peers.split(",") if p]:
        runs = []
        for _ in range(reps):
            out = subprocess.run([sys.executable, __file__, "--peer", name, "--data", path, "--rows", str(a.rows),
                                  "--threads", str(a.threads)],
                                 check=True, capture_output=True, text=True).stdout
            runs.append(json.loads(out.strip().splitlines()[-1]))
        peers[name] = median_run(runs)
    case = {
        "case": f"region_build_{DIM}d_cosine_sq16",
        "rows": a.rows, "dim": DIM, "metric": "cosine", "codec": "sq16", "threads": a.threads, "repetitions": reps,
        "unit": "rows/s",
        "ours": ours,
        "peers": peers,
        "ratio": {k: ours["rows_per_s"] / v["rows_per_s"] for k, v in peers.items()},
        "memory_ratio": {k: ours["peak_rss_mb"] / v["peak_rss_mb"] for k, v in peers.items()},
    }
    result = {"benchmark": "vector_region_build", "machine": {"cpus": os.cpu_count(), "threads_used": a.threads,
                                                              "platform": platform.platform(),
                                                              "load_average": round(os.getloadavg()[0], 1),
                                                              "load_average_start": load_start},
              "cases": [case]}
    os.makedirs(os.path.dirname(a.out), exist_ok=True)
    with open(a.out, "w") as f:
        json.dump(result, f, indent=2)
        f.write("\n")
    print(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
