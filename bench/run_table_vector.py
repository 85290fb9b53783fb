#!/usr/bin/env python3
"""Table-level vector top-10 latency, QPS and recall, ours against faiss IVF and hnswlib.

Every side is driven from Python, one query per call, held to the same CPUs (--cpus, or
the CPUs the driver inherits; run it once on one CPU and once on two):
  ours     korvel.connect(<dir>), create_table with one cosine vector column, the rows
           appended --commit-rows at a time (the first commit trains the cell grid, rows
           are packed by cell), searched with `Table.vector_search_ids` at its default
           settings on a table opened afresh; "optimized": a second table of the same
           appends after `Table.optimize()`. Our reader pool is sized from the CPUs the
           process may use, so on one CPU it has one thread.
  faiss    IndexIVFFlat (inner product on unit rows) with as many lists as our table's grid
           has cells (--lists), swept over nprobe; `omp_set_num_threads(<CPUs>)` and, with
           more than one CPU, `parallel_mode = 1` (without it one query runs on one thread)
  hnswlib  M 16, ef_construction 200, swept over ef up to 768, `set_num_threads(<CPUs>)`
Each peer is reported at its first setting reaching recall@10 >= 0.95 and at its first
setting reaching each of our recalls (as written, optimized).

Two regimes:
  repeated    every query run --repetitions times after a warm-up pass; its median kept
  first call  a warm-up of other queries (a second seeded draw), then every query once in
              a shuffled order (ours in a process of its own, so that no per-query state
              of the repeated regime is there)
Figures: QPS (1e6 / mean latency), p50, p99, recall@10 against the exact cosine neighbours,
and the load average at the end of each.
Cold from Python (--cold N, or --cold-only, stored as `cold_from_python`): the same rows
appended to a catalog table through Python, each query through a new connection whose
storage adds --latency-ms to every request (bench/cold_queries.py) with an empty disk
cache, with its sequential storage round trips.

Tables are built once per row count (KORVEL_BENCH_DATA) and searched by later runs.
Writes bench/results/table_vector.json: runs at each CPU count under `runs`; the other
fields (the earlier C++ run and its cold figures) are kept as they are.

  taskset -c 13,14 python3 bench/run_table_vector.py [--rows 200000] [--queries 200]
  taskset -c 12 python3 bench/run_table_vector.py
"""
from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def hold_before_numpy() -> None:
    """Applies --cpus before numpy is imported: its BLAS threads start with the import and
    keep the CPUs they started with, so held later they would still run the exact
    neighbours' products on every CPU of the machine."""
    for i, arg in enumerate(sys.argv):
        spec = arg.split("=", 1)[1] if arg.startswith("--cpus=") else (
            sys.argv[i + 1] if arg == "--cpus" and i + 1 < len(sys.argv) else None)
        if spec:
            os.sched_setaffinity(0, {int(c) for c in spec.split(",")})


hold_before_numpy()
import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from _common import hold_to_cpus, merge_by_cpu_count, replace_readme_block, run_conditions, write_json  # noqa: E402
from run_vector_search import DIM, K, cached, exact_top, pct, recall, unit  # noqa: E402

TARGET = 0.95
NPROBES = (1, 2, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128)
EFS = (16, 32, 64, 128, 192, 256, 384, 512, 768)
TABLE = "vec"
README_BEGIN = "<!-- table_vector:begin -->"
README_END = "<!-- table_vector:end -->"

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
    lat = np.asarray(lat)
    return {"qps": round(1e6 / float(lat.mean()), 1), "p50_us": round(pct(lat, 50), 1),
            "p99_us": round(pct(lat, 99), 1), "recall_at_10": round(recall(hits, exact), 4),
            "load_average_1m": load_now()}


def repeated(search, q, reps, hits_too=True):
    """Every query: one call for its hits (the warm-up), then `reps` timed; the median kept."""
    lat, hits = [], []
    for i in range(len(q)):
        one = q[i:i + 1]
        ids = search(one)
        hits.append(list(map(int, ids)) if hits_too else None)
        runs = []
        for _ in range(reps):
            s = time.perf_counter()
            search(one)
            runs.append((time.perf_counter() - s) * 1e6)
        lat.append(float(np.median(runs)))
    return lat, hits


def first_call(search, q, warm, hits_too=True):
    """Other queries first (warm data), then every query once in a fixed shuffled order;
    latencies and hits come back in the queries' own order."""
    for i in range(len(warm)):
        search(warm[i:i + 1])
    order = list(range(len(q)))
    random.Random(5).shuffle(order)
    lat, hits = [0.0] * len(q), [None] * len(q)
    for i in order:
        s = time.perf_counter()
        ids = search(q[i:i + 1])
        lat[i] = (time.perf_counter() - s) * 1e6
        hits[i] = list(map(int, ids)) if hits_too else None
    return lat, hits


def first_reaching(points, target):
    for p in points:
        if p["recall_at_10"] >= target:
            return p
    return max(points, key=lambda p: p["recall_at_10"])


# ---------------------------------------------------------------- ours

def build_ours(root: Path, rows, commit_rows: int, optimize: bool) -> dict:
    """Our table over the rows, built once: `n` is each row's number (the peers' ids)."""
    done = root / "built.json"
    if done.is_file():
        return json.loads(done.read_text())
    import korvel
    import pyarrow as pa
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    dim = rows.shape[1]
    schema = pa.schema([("emb", pa.list_(pa.float32(), dim)), ("n", pa.int64())])
    table = korvel.connect(str(root / "db")).create_table(TABLE, schema, korvel.IndexSpec().vector("emb", dim, "cosine"))
    t0 = time.perf_counter()
    for s in range(0, len(rows), commit_rows):
        block = np.ascontiguousarray(rows[s:s + commit_rows], dtype=np.float32)
        emb = pa.FixedSizeListArray.from_arrays(pa.array(block.reshape(-1)), dim)
        table.append(pa.table({"emb": emb, "n": pa.array(range(s, s + len(block)), pa.int64())}))
    info = {"build_s": round(time.perf_counter() - t0, 2), "cpus_at_build": len(os.sched_getaffinity(0))}
    if optimize:
        t0 = time.perf_counter()
        table.optimize()
        info["optimize_s"] = round(time.perf_counter() - t0, 2)
    info["superfiles"] = table.index_staleness().superfiles
    done.write_text(json.dumps(info))
    return info


def use_hnsw_ivf(scratch: Path) -> None:
    """Points this process and its children at a configuration file that selects the
    resident graph (vector.search_mode: hnsw_ivf), which the drain of optimize builds."""
    conf = scratch / "hnsw_ivf" / "xdg" / "korvel"
    conf.mkdir(parents=True, exist_ok=True)
    (conf / "config.yaml").write_text("vector:\n  search_mode: hnsw_ivf\n")
    os.environ["XDG_CONFIG_HOME"] = str(conf.parent)


def ours_child(args) -> int:
    """One regime of ours in this process: the table opened afresh."""
    import korvel
    table = korvel.connect(str(Path(args.table) / "db")).open_table(TABLE)
    q = np.fromfile(args.queries_file, dtype="<f4").reshape(-1, args.dim)
    hits_of = lambda one: table.vector_search("emb", one[0], K, projection=["n"]).column("n").to_pylist()
    ids_of = lambda one: table.vector_search_ids("emb", one[0], K)
    if args.regime == "repeated":
        lat, _ = repeated(ids_of, q, args.repetitions, hits_too=False)
        hits = [hits_of(q[i:i + 1]) for i in range(len(q))]
    else:
        warm = np.fromfile(args.warm_file, dtype="<f4").reshape(-1, args.dim)
        lat, _ = first_call(ids_of, q, warm, hits_too=False)
        # The hits of the same searches, taken afterwards (the timed call returns ids only).
        hits = [hits_of(q[i:i + 1]) for i in range(len(q))]
    json.dump({"lat": lat, "hits": hits}, sys.stdout)
    return 0


def run_ours(table: Path, q_path: Path, warm_path: Path, dim: int, reps: int, regime: str, exact) -> dict:
    cmd = [sys.executable, __file__, f"--ours-child={table}", f"--queries-file={q_path}", f"--warm-file={warm_path}",
           f"--dim={dim}", f"--repetitions={reps}", f"--regime={regime}"]
    r = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
    return figures(r["lat"], r["hits"], exact)


# ---------------------------------------------------------------- peers

def peer_regimes(search, set_width, widths, name, q, warm, exact, reps, ours_recalls) -> dict:
    """The repeated sweep, then first call at the settings the comparisons use."""
    points = []
    for w in widths:
        set_width(w)
        lat, hits = repeated(search, q, reps)
        points.append({name: w, **figures(lat, hits, exact)})
    picks = {"at_target": first_reaching(points, TARGET),
             **{f"at_{k}_recall": first_reaching(points, r) for k, r in ours_recalls.items()}}
    first = {}
    for label, p in picks.items():
        set_width(p[name])
        lat, hits = first_call(search, q, warm)
        first[label] = {name: p[name], **figures(lat, hits, exact)}
    return {"sweep": points, "repeated": picks, "first_call": first}


def run_faiss(x, q, warm, lists, exact, reps, threads, ours_recalls):
    import faiss
    dim = x.shape[1]
    index = faiss.IndexIVFFlat(faiss.IndexFlatIP(dim), dim, lists, faiss.METRIC_INNER_PRODUCT)
    faiss.omp_set_num_threads(threads)
    t0 = time.perf_counter()
    index.train(x)
    index.add(x)
    build_s = time.perf_counter() - t0
    # One query per call: without parallel_mode 1 faiss searches its lists on one thread.
    index.parallel_mode = 1 if threads > 1 else 0

    def set_nprobe(n):
        index.nprobe = n
    widths = [n for n in NPROBES if n <= lists]
    out = peer_regimes(lambda one: index.search(one, K)[1][0], set_nprobe, widths, "nprobe", q, warm, exact, reps,
                       ours_recalls)
    return {"version": faiss.__version__, "index": "IndexIVFFlat, inner product", "lists": lists,
            "query_threads": threads, "parallel_mode": index.parallel_mode, "build_s": round(build_s, 2), **out}


def run_hnswlib(x, q, warm, exact, reps, threads, ours_recalls):
    import hnswlib
    from importlib.metadata import version
    index = hnswlib.Index(space="ip", dim=x.shape[1])
    t0 = time.perf_counter()
    index.init_index(max_elements=len(x), M=16, ef_construction=200)
    index.set_num_threads(threads)
    index.add_items(x)
    build_s = time.perf_counter() - t0
    out = peer_regimes(lambda one: index.knn_query(one, k=K)[0][0], index.set_ef, EFS, "ef", q, warm, exact, reps,
                       ours_recalls)
    return {"version": version("hnswlib"), "index": "HNSW M 16 ef_construction 200, inner product",
            "query_threads": threads, "build_s": round(build_s, 2), **out}


def ratios(ours: dict, peer: dict, label: str) -> dict:
    """Our QPS over the peer's at its setting reaching our recall, per regime."""
    return {regime: round(ours[regime]["qps"] / peer[regime][f"at_{label}_recall"]["qps"], 3)
            for regime in ("repeated", "first_call")}


def p50_ratio(ours: dict, peer: dict) -> float:
    """The peer's p50 over ours (above 1: ours faster): steadier than the QPS ratio on a
    loaded machine, where a descheduled thread puts a few calls far out in the tail."""
    return round(peer["p50_us"] / ours["p50_us"], 2)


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


def run_case(rows, qs, warm, args, scratch: Path, lists: int) -> dict:
    dim = rows.shape[1]
    exact = exact_top(np.asarray(rows), qs)
    threads = len(os.sched_getaffinity(0))
    q_path, warm_path = scratch / "queries.f32", scratch / "warm.f32"
    qs.astype("<f4").tofile(q_path)
    warm.astype("<f4").tofile(warm_path)
    tables = {"written": scratch / f"table-{len(rows)}", "optimized": scratch / f"table-{len(rows)}-optimized"}
    ours, recalls = {}, {}
    for kind, path in tables.items():
        info = build_ours(path, rows, args.commit_rows, kind == "optimized")
        ours[kind] = {**info, **{regime: run_ours(path, q_path, warm_path, dim, args.repetitions, regime, exact)
                                 for regime in ("repeated", "first_call")}}
        recalls[kind] = ours[kind]["repeated"]["recall_at_10"]
        print(kind, ours[kind], file=sys.stderr)
    x = unit(np.asarray(rows, dtype=np.float32)).astype(np.float32)
    q, w = unit(qs).astype(np.float32), unit(warm).astype(np.float32)
    faiss_doc = run_faiss(x, q, w, lists, exact, args.repetitions, threads, recalls)
    hnsw_doc = run_hnswlib(x, q, w, exact, args.repetitions, threads, recalls)
    vs = {kind: {"faiss_ivf": ratios(ours[kind], faiss_doc, kind), "hnswlib": ratios(ours[kind], hnsw_doc, kind)}
          for kind in ours}
    return {"rows": len(rows), "queries": len(qs), "warm_up_queries": len(warm), "dim": dim,
            "korvel": ours["written"], "korvel_optimized": ours["optimized"], "faiss_ivf": faiss_doc,
            "hnswlib": hnsw_doc, "qps_ratio_at_our_recall": vs}



def cell(f: dict | None, width: str = "") -> str:
    if not f:
        return "–"
    at = f"{width} {f[width]}: " if width else ""
    return f"{at}{f['qps']:,.0f} / {f['p50_us']:,.0f} / {f['p99_us']:,.0f} / {f['recall_at_10']}"


def both(vs: dict, c: dict, peer: dict, name: str, regime: str) -> str:
    """"QPS ratio / p50 ratio" as written, then after optimize."""
    out = []
    for kind, ours in (("written", c["korvel"]), ("optimized", c["korvel_optimized"])):
        out.append(f"{vs[kind][name][regime]} / {p50_ratio(ours[regime], peer[regime][f'at_{kind}_recall'])}")
    return ", ".join(out)


def readme_block(doc: dict) -> str:
    """One table per CPU count and regime, its regime and CPU count in the line above it."""
    lines = ["Cells: QPS / p50 µs / p99 µs / recall@10 (QPS = 1e6 / mean latency). Ratios at the peer's first "
             "setting reaching our recall (above 1: ours faster), as QPS ratio and, after the slash, p50 ratio "
             "(peer p50 / ours): on this loaded machine a few calls of a two-thread peer land far out in the tail "
             "and move its mean, so the p50 ratio is the steadier one. Every side from Python, one query per call."]
    for key in sorted(doc.get("runs", {})):
        r = doc["runs"][key]
        m = r["conditions"]
        n = m["cpu_count"]
        for name, c in sorted(r["cases"].items()):
            f, h = c["faiss_ivf"], c["hnswlib"]
            peers = (f"faiss {f['version']} `omp_set_num_threads({f['query_threads']})`, "
                     f"`parallel_mode={f['parallel_mode']}`, {f['lists']} lists; hnswlib {h['version']} "
                     f"`set_num_threads({h['query_threads']})`")
            for regime, title in (("first_call", "first call (every query once, shuffled, after a warm-up of "
                                                  "other queries)"),
                                  ("repeated", f"repeated (median of {r['repetitions']} runs per query after a warm-up)")):
                vs = c["qps_ratio_at_our_recall"]
                lines += ["", f"**{n} CPU{'s' if n > 1 else ''} for every side (CPUs {m['cpus']}), {title}**: "
                          f"{name.replace('_', ' ')} × {c['dim']}, {c['queries']} queries; ours "
                          f"{c['korvel']['superfiles']} superfiles as written, {c['korvel_optimized']['superfiles']} "
                          f"after optimize; {peers}; {m['date']}, load average {m.get('load_average_1m_start')} "
                          f"at the start and {m['load_average_1m']} at the end.", "",
                          "| ours as written | ours optimized | faiss at written recall | faiss at optimized recall "
                          "| faiss ≥ 0.95 | hnswlib at written recall | hnswlib at optimized recall | hnswlib ≥ 0.95 "
                          "| ours / faiss (written, optimized) | ours / hnswlib (written, optimized) |",
                          "|---|---|---|---|---|---|---|---|---|---|",
                          "| " + " | ".join([
                              cell(c["korvel"][regime]), cell(c["korvel_optimized"][regime]),
                              cell(f[regime]["at_written_recall"], "nprobe"), cell(f[regime]["at_optimized_recall"], "nprobe"),
                              cell(f[regime]["at_target"], "nprobe"), cell(h[regime]["at_written_recall"], "ef"),
                              cell(h[regime]["at_optimized_recall"], "ef"), cell(h[regime]["at_target"], "ef"),
                              both(vs, c, f, "faiss_ivf", regime), both(vs, c, h, "hnswlib", regime)]) + " |"]
    return "\n".join(lines)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--commit-rows", type=int, default=65536)
    ap.add_argument("--lists", type=int, default=693,
                    help="faiss lists: the cells of our table's grid (693 for the 200,000-row mixture)")
    ap.add_argument("--cpus", default="", help="CPUs every side is held to; '' keeps the inherited set")
    ap.add_argument("--cold", type=int, default=0, help="queries also run cold from Python (0: none)")
    ap.add_argument("--latency-ms", type=int, default=20, help="storage latency per request, cold runs")
    ap.add_argument("--cold-only", action="store_true",
                    help="only the cold runs of the synthetic case, stored beside its other figures")
    ap.add_argument("--hnsw-ivf", action="store_true",
                    help="our tables under vector.search_mode: hnsw_ivf (the drain builds the resident graph)")
    ap.add_argument("--out", type=Path, default=HERE / "results" / "table_vector.json")
    ap.add_argument("--build-dir", help=argparse.SUPPRESS)  # accepted: ours no longer runs in C++
    ap.add_argument("--ours-child", dest="table", help=argparse.SUPPRESS)
    ap.add_argument("--queries-file", help=argparse.SUPPRESS)
    ap.add_argument("--warm-file", help=argparse.SUPPRESS)
    ap.add_argument("--dim", type=int, default=DIM, help=argparse.SUPPRESS)
    ap.add_argument("--regime", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.table:
        return ours_child(args)
    hold_to_cpus(args.cpus)
    scratch = Path(os.environ.get("KORVEL_BENCH_DATA", "/tmp/korvel-bench-data"))
    if args.hnsw_ivf:
        use_hnsw_ivf(scratch)
        scratch = scratch / "hnsw_ivf"
    load_start = load_now()
    if args.cold_only:
        return cold_only(args, load_start)
    rows = np.fromfile(mixture_file(args.rows, 7), dtype="<f4").reshape(-1, DIM)
    qs = np.fromfile(cached("queries", args.queries, 99), dtype="<f4").reshape(-1, DIM)
    warm = np.fromfile(cached("queries", args.queries, 98), dtype="<f4").reshape(-1, DIM)
    case = {"generator": "64-component Gaussian mixture, seeds 7 (rows), 99 (queries), 98 (warm-up)",
            **run_case(rows, qs, warm, args, scratch, args.lists)}
    if args.cold:
        with tempfile.TemporaryDirectory() as tmp:
            case["korvel"]["cold_from_python"] = run_cold_python(rows, qs, tmp, args.latency_ms, args.cold)
    run = {"conditions": run_conditions(load_start), "metric": "cosine", "k": K, "repetitions": args.repetitions,
           "cases": {f"synthetic_{args.rows}" + ("_hnsw_ivf" if args.hnsw_ivf else ""): case}}
    key = f"{run['conditions']['cpu_count']}_cpu"
    doc = json.loads(args.out.read_text()) if args.out.is_file() else {}
    prev = doc.get("runs", {}).get(key, {}).get("cases", {})
    run["cases"] = {**prev, **run["cases"]}
    doc = merge_by_cpu_count(args.out, key, run)
    write_json(args.out, doc)
    if args.out == HERE / "results" / "table_vector.json":
        replace_readme_block(HERE / "README.md", README_BEGIN, README_END, readme_block(doc))
    for kind in ("korvel", "korvel_optimized"):
        print(kind, json.dumps(case[kind]))
    print("ratios", json.dumps(case["qps_ratio_at_our_recall"]))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
