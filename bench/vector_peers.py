"""Vector index benchmark, ours and peers side by side in one run.

For each case (a data set and a metric) it prepares base vectors, queries and exact
top-100 ground truth, runs our resident indexes through build/bench/vector_bench
(HNSW walk-then-refine on the SQ8 / SQ4+residual walk planes, plain SQ16 graph search,
SQ4 flat index) and the peers from PyPI (hnswlib HNSW; faiss HNSW, IVF with SQ8, IVF
with RaBitQ where faiss has it, exact flat), all queries single-threaded and one query
per call on every side (each peer's fixed per-call binding cost is measured in the same
run and reported, with the QPS it would reach without it), and reports
recall@10 against queries per second. The figure compared is the best QPS at
recall@10 >= TARGET for each method. Writes bench/results/vector_kernels.json.

    python3 bench/vector_peers.py [--n 100000] [--queries 1000] [--cases gauss128-cosine,...]

Data: synthetic Gaussian mixtures (seeded) and, when bench/vector_embed.py has cached
them, sentence embeddings of documentation paragraphs (the model of KORVEL_BENCH_MODEL,
all-MiniLM-L6-v2 by default). Nothing generated is committed.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TARGET = 0.95
K = 10


def gaussian_mixture(n, q, d, seed, clusters=256):
    rng = np.random.default_rng(seed)
    centers = rng.normal(0, 1, (clusters, d)).astype(np.float32)
    def draw(m):
        lab = rng.integers(0, clusters, m)
        return (centers[lab] + rng.normal(0, 0.6, (m, d))).astype(np.float32)
    return draw(n), draw(q)


def normalise(x):
    return (x / np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-12)).astype(np.float32)


def ground_truth(base, queries, metric):
    import faiss
    index = faiss.IndexFlatIP(base.shape[1]) if metric == "cosine" else faiss.IndexFlatL2(base.shape[1])
    index.add(base)
    _, ids = index.search(queries, 100)
    return ids.astype(np.uint32)


def recall(found, gt):
    hits = 0
    for f, g in zip(found, gt):
        hits += len(set(int(x) for x in f[:K]) & set(int(x) for x in g[:K]))
    return hits / (K * len(gt))


REPS = 1


def timed(fn, queries):
    """One library call per query, on one thread, as our side answers them; the whole pass
    runs REPS times and the median QPS is kept, by wall time and by the thread's CPU time
    (which leaves out waits for a core on a shared machine). Returns the found ids and
    the two QPS figures."""
    out, rates, cpu_rates = None, [], []
    for _ in range(REPS):
        found = []
        t, c = time.perf_counter(), time.thread_time()
        for i in range(len(queries)):
            found.append(fn(queries[i:i + 1])[0])
        cpu_rates.append(len(queries) / max(time.thread_time() - c, 1e-9))
        rates.append(len(queries) / (time.perf_counter() - t))
        out = out if out is not None else found
    return out, sorted(rates)[len(rates) // 2], sorted(cpu_rates)[len(cpu_rates) // 2]


def call_overhead_us(fn, d):
    """The binding's fixed cost of one single-query call, measured on an index of one
    vector (median of 2,000 calls): reported so the ratios can be read without it."""
    q = np.zeros((1, d), dtype=np.float32)
    q[0, 0] = 1.0
    ts = []
    for _ in range(2000):
        t = time.perf_counter()
        fn(q)
        ts.append(time.perf_counter() - t)
    return sorted(ts)[len(ts) // 2] * 1e6


def peer_overheads(d, metric):
    import faiss
    import hnswlib
    one = np.zeros((1, d), dtype=np.float32)
    one[0, 0] = 1.0
    h = hnswlib.Index(space="cosine" if metric == "cosine" else "l2", dim=d)
    h.init_index(max_elements=1, M=16, ef_construction=16, random_seed=1)
    h.add_items(one)
    h.set_num_threads(1)
    f = faiss.IndexFlatIP(d) if metric == "cosine" else faiss.IndexFlatL2(d)
    f.add(one)
    faiss.omp_set_num_threads(1)
    return {"hnswlib": round(call_overhead_us(lambda q: h.knn_query(q, k=1, num_threads=1), d), 2),
            "faiss": round(call_overhead_us(lambda q: f.search(q, 1), d), 2)}


def corrected_qps(qps, overhead_us):
    """QPS with the binding's fixed per-call cost taken out of each query's time."""
    if not qps or overhead_us is None:
        return None
    per = 1e6 / qps - overhead_us
    return round(1e6 / per, 1) if per > 0 else None


def run_ours(base, queries, gt, metric, build_threads):
    with tempfile.TemporaryDirectory() as d:
        base.tofile(os.path.join(d, "base.f32"))
        queries.tofile(os.path.join(d, "queries.f32"))
        gt.tofile(os.path.join(d, "gt.u32"))
        with open(os.path.join(d, "meta.txt"), "w") as f:
            f.write(f"{base.shape[0]} {base.shape[1]} {queries.shape[0]} {metric}\n")
        out = subprocess.run([bench_exe(), d, str(build_threads), str(REPS)], check=True, capture_output=True,
                             text=True).stdout
    points = {}
    for line in out.splitlines():
        r = json.loads(line)
        if "recall" in r:
            points.setdefault(r["method"], []).append({"param": r.get("ef", r.get("k")), "recall": r["recall"],
                                                       "qps": r["qps"], "qps_cpu": r.get("qps_cpu")})
        else:
            points.setdefault("_build", []).append(r)
    return points


BUILD_DIR = os.path.join(ROOT, "build-bench")


def bench_exe():
    for name in ("bench_vector_bench", "vector_bench"):
        path = os.path.join(BUILD_DIR, "bench", name)
        if os.path.exists(path):
            return path
    raise SystemExit(f"no vector benchmark program under {BUILD_DIR}/bench (build with -DKORVEL_BUILD_BENCH=ON)")


def run_hnswlib(base, queries, gt, metric, build_threads):
    import hnswlib
    p = hnswlib.Index(space="cosine" if metric == "cosine" else "l2", dim=base.shape[1])
    p.init_index(max_elements=base.shape[0], M=16, ef_construction=200, random_seed=1)
    p.set_num_threads(build_threads)
    t = time.perf_counter()
    p.add_items(base)
    build = time.perf_counter() - t
    p.set_num_threads(1)
    pts = []
    for ef in (16, 32, 64, 128, 256, 512):
        p.set_ef(max(ef, K))
        found, qps, qps_cpu = timed(lambda q: p.knn_query(q, k=K, num_threads=1)[0], queries)
        pts.append({"param": ef, "recall": recall(found, gt), "qps": qps, "qps_cpu": qps_cpu})
    return pts, build


def run_faiss(base, queries, gt, metric, build_threads):
    import faiss
    d = base.shape[1]
    ip = metric == "cosine"
    mt = faiss.METRIC_INNER_PRODUCT if ip else faiss.METRIC_L2
    out = {}
    faiss.omp_set_num_threads(build_threads)

    def sweep(name, index, knob, values):
        faiss.omp_set_num_threads(1)
        pts = []
        for v in values:
            knob(v)
            found, qps, qps_cpu = timed(lambda q: index.search(q, K)[1], queries)
            pts.append({"param": v, "recall": recall(found, gt), "qps": qps, "qps_cpu": qps_cpu})
        out[name] = pts
        faiss.omp_set_num_threads(build_threads)

    h = faiss.IndexHNSWFlat(d, 16, mt)
    h.hnsw.efConstruction = 200
    h.add(base)
    sweep("faiss_hnsw_flat", h, lambda v: setattr(h.hnsw, "efSearch", max(v, K)), (16, 32, 64, 128, 256, 512))

    nlist = 1024
    q = faiss.IndexFlatIP(d) if ip else faiss.IndexFlatL2(d)
    ivf = faiss.IndexIVFScalarQuantizer(q, d, nlist, faiss.ScalarQuantizer.QT_8bit, mt)
    ivf.train(base[np.random.default_rng(0).choice(base.shape[0], min(base.shape[0], 100_000), replace=False)])
    ivf.add(base)
    sweep("faiss_ivf_sq8", ivf, lambda v: setattr(ivf, "nprobe", v), (4, 8, 16, 32, 64, 128))

    if hasattr(faiss, "IndexIVFRaBitQ"):
        q2 = faiss.IndexFlatIP(d) if ip else faiss.IndexFlatL2(d)
        rq = faiss.IndexIVFRaBitQ(q2, d, nlist, mt)
        refined = faiss.IndexRefineFlat(rq)
        refined.train(base[:min(base.shape[0], 100_000)])
        refined.add(base)
        refined.k_factor = 10
        sweep("faiss_ivf_rabitq_refine", refined, lambda v: setattr(rq, "nprobe", v), (4, 8, 16, 32, 64, 128))

    flat = faiss.IndexFlatIP(d) if ip else faiss.IndexFlatL2(d)
    flat.add(base)
    sweep("faiss_flat", flat, lambda v: None, (0,))
    return out


def best_at_target(points, key="qps"):
    ok = [p[key] for p in points if p["recall"] >= TARGET and p.get(key)]
    return max(ok) if ok else None


def prepare(case, n, nq):
    kind, metric = case.split("-")
    if kind == "minilm":
        sys.path.insert(0, HERE)
        import sentence_model
        import vector_embed
        try:
            model = sentence_model.resolve(vector_embed.model_name())
        except sentence_model.ModelUnavailable as e:
            print(f"{case}: {e}", flush=True)
            return None
        bp, qp = vector_embed.paths(n, nq, model)
        if not (os.path.exists(bp) and os.path.exists(qp)):
            return None
        base, queries = np.load(bp), np.load(qp)
    else:
        d = int(kind.removeprefix("gauss"))
        base, queries = gaussian_mixture(n, nq, d, seed=d)
    if metric == "cosine":
        base, queries = normalise(base), normalise(queries)
    return np.ascontiguousarray(base), np.ascontiguousarray(queries), metric


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(os.path.dirname(HERE), "build-bench"))
    ap.add_argument("--repetitions", type=int, default=3, help="timed passes per sweep point; the median is kept")
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1_000)
    ap.add_argument("--build-threads", type=int, default=2)
    ap.add_argument("--cases", default="minilm-cosine,gauss128-cosine,gauss128-l2sq,gauss768-cosine,gauss768-l2sq,gauss1536-cosine,gauss1536-l2sq")
    ap.add_argument("--faiss", action=argparse.BooleanOptionalAction, default=True,
                    help="run the faiss peers too (hnswlib, the reference of the ratios, always runs)")
    ap.add_argument("--out", default=os.path.join(HERE, "results", "vector_kernels.json"))
    args = ap.parse_args()
    global BUILD_DIR, REPS
    REPS = max(1, args.repetitions)
    BUILD_DIR = os.path.join(ROOT, args.build_dir) if not os.path.isabs(args.build_dir) else args.build_dir

    kernels = [json.loads(l) for l in subprocess.run(
        [bench_exe(), "--kernels"], check=True, capture_output=True, text=True).stdout.splitlines()]
    results = {"target_recall_at_10": TARGET, "kernels": kernels, "cases": []}
    if os.path.exists(args.out):
        old = json.load(open(args.out))
        results["cases"] = [c for c in old.get("cases", []) if c["case"] not in args.cases.split(",")]
    for case in args.cases.split(","):
        prep = prepare(case, args.n, args.queries)
        if prep is None:
            print(f"{case}: no cached embeddings, skipped (run bench/vector_embed.py)", flush=True)
            continue
        base, queries, metric = prep
        load_start = round(os.getloadavg()[0], 1)
        gt = ground_truth(base, queries, metric)
        ours = run_ours(base, queries, gt, metric, args.build_threads)
        hl, hl_build = run_hnswlib(base, queries, gt, metric, args.build_threads)
        fa = run_faiss(base, queries, gt, metric, args.build_threads) if args.faiss else {}
        peers = {"hnswlib_hnsw": hl, **fa}
        overhead = peer_overheads(base.shape[1], metric)
        entry = {"case": case, "n": int(base.shape[0]), "dim": int(base.shape[1]), "queries": int(queries.shape[0]),
                 "metric": metric, "repetitions": REPS, "build_threads": args.build_threads, "ours": {}, "peers": {},
                 
                 "load_average": {"start": load_start, "end": round(os.getloadavg()[0], 1)},
                 "peer_call_overhead_us": overhead, "build_seconds": {"hnswlib": round(hl_build, 2)}}
        for m, pts in ours.items():
            if m == "_build":
                entry["build_seconds"]["korvel_hnsw"] = pts[0]["seconds"]
                continue
            entry["ours"][m] = {"qps_at_target": best_at_target(pts), "qps_cpu_at_target": best_at_target(pts, "qps_cpu"),
                                "points": pts}
        for m, pts in peers.items():
            best = best_at_target(pts)
            oh = overhead["hnswlib" if m.startswith("hnswlib") else "faiss"]
            entry["peers"][m] = {"qps_at_target": best, "qps_at_target_without_call_overhead": corrected_qps(best, oh),
                                 "qps_cpu_at_target": best_at_target(pts, "qps_cpu"), "points": pts}

        def ratio(a, b):
            return round(a / b, 3) if a and b else None
        ref = entry["peers"]["hnswlib_hnsw"]
        for m, v in entry["ours"].items():
            v["ratio_vs_hnswlib"] = ratio(v["qps_at_target"], ref["qps_at_target"])
            v["ratio_vs_hnswlib_without_call_overhead"] = ratio(v["qps_at_target"],
                                                                ref["qps_at_target_without_call_overhead"])
            v["ratio_vs_hnswlib_cpu"] = ratio(v["qps_cpu_at_target"], ref["qps_cpu_at_target"])
            v["ratio_vs_peers"] = {p: ratio(v["qps_at_target"], pv["qps_at_target"]) for p, pv in entry["peers"].items()}
        results["cases"].append(entry)
        summary = {m: v["qps_at_target"] for m, v in {**entry["ours"], **entry["peers"]}.items()}
        print(case, json.dumps(summary), flush=True)
        os.makedirs(os.path.dirname(args.out), exist_ok=True)
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
