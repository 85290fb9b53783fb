#!/usr/bin/env python3
"""BM25 top-k search latency over a whole table, ours against tantivy (and SQLite FTS5).

Documents: the passages of bench/run_fts_search.py (paragraphs cut at sentence ends) of
the base corpus and then of the extra sources (bench/corpus.py --extra), in that order,
so the table passes 1,000,000 documents. Every engine is driven from Python, the whole
run held to the same CPUs (--cpus, or the CPUs inherited; run it on one CPU and on two):
our reader pool is as wide as the CPUs the process may use, tantivy's binding searches
one query on one thread.
  korvel   korvel.connect(<dir>), create_table, append of --append rows per call (one
           superfile each), then Table.bm25_search (query text parsed in the call) on a
           table opened afresh; measured twice: as appended, and a second table of the
           same appends after Table.optimize()
  tantivy  one index of the same documents with its default segment merging, built
           twice: all documents in one commit (set against our optimized table), and with
           a commit after every --append documents (set against ours as appended);
           searched with count=False, its parse_query inside the timed call ("+parse")
           and, apart, of a query built beforehand
  sqlite   one FTS5 table, optimized (--sqlite; repeated regime only)
Two regimes: first call (each engine in a fresh process: a warm-up of other queries,
then every query once in one shuffled order) and repeated (a warm-up round, then
--repetitions rounds going round the engines, each query's fastest call kept).

Cold: bench/cold_queries.py runs the first --cold queries of every class once more from
Python, each through a new connection whose storage adds --latency-ms to every request
(the storage option `simulated_latency_ms`) and whose disk cache starts empty, and
counts each query's sequential storage round trips.

Results go to bench/results/table_bm25.json under runs["<n>_cpu"]; other fields are kept.

  taskset -c 12 python3 bench/run_table_bm25.py [--repetitions 5]
"""
from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from _common import hold_to_cpus, merge_by_cpu_count, replace_readme_block, run_conditions, write_json  # noqa: E402
from corpus import default_cache  # noqa: E402
import run_fts_search as fs  # noqa: E402

TABLE = "docs"
README_BEGIN = "<!-- table_bm25:begin -->"
README_END = "<!-- table_bm25:end -->"


def documents(cache: Path) -> tuple[list[str], dict]:
    docs = fs.passages(cache / "paragraphs.txt")
    counts = {"base": len(docs)}
    extra = cache / "paragraphs_extra.txt"
    if extra.is_file():
        docs += fs.passages(extra)
    counts["extra"] = len(docs) - counts["base"]
    return docs, counts


def cache_dir(root: Path) -> Path:
    return root.parent / f"{root.name}_cache"


def build_korvel(root: Path, docs: list[str], per_append: int) -> float:
    import korvel
    import pyarrow as pa
    shutil.rmtree(root, ignore_errors=True)
    shutil.rmtree(cache_dir(root), ignore_errors=True)
    root.mkdir(parents=True)
    db = korvel.connect(str(root))
    # "n" numbers the documents from 0, as the peers' ids do (our row ids are not dense).
    schema = pa.schema([("body", pa.large_utf8()), ("n", pa.int64())])
    spec = korvel.IndexSpec().fts("body", stopwords="english", stemmer="english", positions=True)
    table = db.create_table(TABLE, schema, spec)
    t = time.perf_counter()
    for first in range(0, len(docs), per_append):
        batch = docs[first:first + per_append]
        table.append(pa.table({"body": pa.array(batch, pa.large_utf8()),
                               "n": pa.array(range(first, first + len(batch)), pa.int64())}))
    return time.perf_counter() - t


def superfile_count(root: Path) -> int:
    import korvel
    return korvel.connect(str(root)).open_table(TABLE).index_staleness().superfiles


def optimize_korvel(root: Path) -> float:
    """Merges the table's superfiles. The default fill floor (80 % of the 1 GiB target)
    would leave a table smaller than that as appended, so the floor is taken to 0: every
    superfile under the target is merged, packed into outputs of at most the target."""
    import korvel
    table = korvel.connect(str(root)).open_table(TABLE)
    t = time.perf_counter()
    table.optimize(korvel.OptimizeOptions(min_fill_percent=0))
    return time.perf_counter() - t


class KorvelRunner:
    """Our table opened afresh by a new connection, as a reader of the committed table
    would, with a local disk cache. Its fixed costs are measured, its top 10 taken (the
    only pass fetching "n", for the recall figures) and a warm-up pass run on
    construction; each `round()` then times every query once and keeps its fastest call."""

    def __init__(self, root: Path, qs, reps: int):
        import korvel
        self.table = korvel.connect(str(root), cache_dir=str(cache_dir(root))).open_table(TABLE)
        self.qs = qs
        table = self.table
        self.out = {"_overhead": {}}
        for k in fs.KS:
            self.out["_overhead"][f"k{k}"] = fs.median_us(lambda: table.bm25_search("body", fs.ABSENT_TERM, k), reps)
        # Every query's answer (ids and scores in order), which the first calls and the
        # run with fast paths off are checked against.
        self.answers = []
        for cls, mode, text, k in qs:
            res = table.bm25_search("body", text, k, mode, ["_id", "n", "score"])
            o = self.out.setdefault(f"{cls}/k{k}", {"lat_us": [], "hits": []})
            o["hits"].append(res.column("n").to_pylist()[:10])
            self.answers.append(answer_of(res))
        for cls, mode, text, k in qs:
            table.bm25_search("body", text, k, mode)
        self.best = [float("inf")] * len(qs)

    def round(self) -> None:
        table = self.table
        for i, (cls, mode, text, k) in enumerate(self.qs):
            t = time.perf_counter()
            table.bm25_search("body", text, k, mode)
            self.best[i] = min(self.best[i], time.perf_counter() - t)

    def result(self) -> dict:
        for (cls, _, _, k), b in zip(self.qs, self.best):
            self.out[f"{cls}/k{k}"]["lat_us"].append(b * 1e6)
        return self.out


def answer_of(res) -> list:
    """A search's answer as (stable id as text, score) pairs in order. The scores are 32-bit floats,
    which Python's floats hold exactly, so equal pairs mean equal score bits."""
    return [[str(i), x] for i, x in zip(res.column("_id").to_pylist(), res.column("score").to_pylist())]


def last_level_cache_bytes() -> int:
    """The largest CPU cache of CPU 0 (sysfs), 0 when it cannot be read."""
    best = 0
    for d in Path("/sys/devices/system/cpu/cpu0/cache").glob("index*"):
        try:
            t = (d / "size").read_text().strip()
        except OSError:
            continue
        mult = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(t[-1:], 1)
        best = max(best, int(t.rstrip("KMG")) * mult)
    return best


def empty_cpu_caches(nbytes: int) -> None:
    """Writes and drops `nbytes`, so that nothing the CPU caches held before stays there."""
    if nbytes <= 0:
        return
    buf = bytearray(nbytes)
    for i in range(0, nbytes, 1 << 20):
        buf[i:i + (1 << 20)] = b"\x01" * min(1 << 20, nbytes - i)
    del buf


def first_call_child(args) -> int:
    """One engine's first-call regime in a process of its own: the warm-up queries (others
    than the timed ones) each once, then every timed query once in the given order. Ours
    connects either through the disk cache its parent filled ("cache_dir") or as a
    default connection, which has no disk cache ("default"). Ours keeps every call's
    result until the timed calls are over and only then turns them into answers (for the
    check against the repeated regime's): that Python work between two calls would leave
    the next call CPU caches that the peer's calls, which do nothing between them, do not
    meet (it made our single-term first calls about a third slower). The peer's hits are
    dropped right after each timed call, once its clock has stopped (ours are freed at the
    end, also untimed), not kept: kept, each call's new objects would take memory no
    earlier call used, a cost of keeping them, not of the search (ours pays it, for the
    check, on its result's buffers)."""
    spec = json.loads(Path(args.first_call_child).read_text())
    timed, warm, order = spec["timed"], spec["warm"], spec["order"]
    if spec["engine"] == "korvel":
        import korvel
        root = Path(spec["path"])
        db = (korvel.connect(str(root), cache_dir=str(cache_dir(root))) if spec["connection"] == "cache_dir"
              else korvel.connect(str(root)))
        table = db.open_table(TABLE)
        for _, mode, text, k in warm:
            table.bm25_search("body", text, k, mode)
        empty_cpu_caches(spec.get("flush_bytes", 0))
        lat, results = [0.0] * len(timed), [None] * len(timed)
        for i in order:
            _, mode, text, k = timed[i]
            t = time.perf_counter()
            results[i] = table.bm25_search("body", text, k, mode)
            lat[i] = (time.perf_counter() - t) * 1e6
        json.dump({"lat_us": lat, "answers": [answer_of(res) for res in results]}, sys.stdout)
        return 0
    import tantivy
    index = tantivy.Index.open(spec["path"])
    fs.register_analyzer(index)
    searcher = index.searcher()
    for _, mode, text, k in warm:
        searcher.search(index.parse_query(fs.tantivy_text(mode, text), ["body"]), k, count=False).hits
    empty_cpu_caches(spec.get("flush_bytes", 0))
    lat, parse = [0.0] * len(timed), [0.0] * len(timed)
    for i in order:
        _, mode, text, k = timed[i]
        t0 = time.perf_counter()
        query = index.parse_query(fs.tantivy_text(mode, text), ["body"])
        t1 = time.perf_counter()
        found = searcher.search(query, k, count=False)
        hits = found.hits
        t2 = time.perf_counter()
        # Dropped after the clock stops, as ours is: freeing a result is no part of its search.
        del hits, found, query
        lat[i], parse[i] = (t2 - t1) * 1e6, (t2 - t0) * 1e6
    json.dump({"lat_us": lat, "lat_parse_us": parse}, sys.stdout)
    return 0


def first_call_once(engine: str, path: Path, qs, warm, scratch: Path, seed: int, connection: str = "cache_dir",
                    cwd: Path | None = None, flush_bytes: int = 0) -> dict:
    """One fresh process of one engine: its latencies per query (for tantivy also with the
    query built from text in the call) and, for ours, its answers. `cwd` is where the
    process looks for its korvel.yaml. With `flush_bytes` the process empties the CPU
    caches between its warm-up and its timed calls: tantivy reads its index through a
    memory map, whose pages (and so their cache lines) are shared with every earlier
    process that read them, the previous run of the same timed queries among them, while
    ours reads the table into memory of its own; emptied caches give both the postings of
    a timed query from memory, as a fresh query over a large table finds them."""
    order = list(range(len(qs)))
    random.Random(seed).shuffle(order)
    spec = scratch / f"first_call_{engine}_{os.getpid()}.json"
    spec.write_text(json.dumps({"engine": "korvel" if engine.startswith("korvel") else "tantivy", "path": str(path),
                                "connection": connection, "timed": qs, "warm": warm, "order": order,
                                "flush_bytes": flush_bytes}))
    r = json.loads(subprocess.run([sys.executable, str(Path(__file__).resolve()), f"--first-call-child={spec}"],
                                  check=True, stdout=subprocess.PIPE, text=True, cwd=cwd).stdout)
    spec.unlink()
    return r


def tree_bytes(root: Path) -> int:
    return sum(p.stat().st_size for p in root.rglob("*") if p.is_file()) if root.is_dir() else 0


def first_calls(paths: dict, qs, warm, scratch: Path, runs: int, answers: dict,
                flush_bytes: int = 0) -> tuple[dict, dict]:
    """Per engine and case, every query's median first-call latency over `runs` fresh
    processes (the engines taking turns, in a new shuffled order each run). Ours runs twice
    an engine: through the disk cache its parent filled (`korvel`, `korvel_optimized`:
    the cache's bytes beside the table's are recorded before each run) and as a default
    connection without a disk cache (`..._default`). Every answer of ours is checked
    against the repeated regime's (`answers`, by table)."""
    engines = []
    for name, path in paths.items():
        if name.startswith("korvel"):
            engines += [(name, path, "cache_dir"), (f"{name}_default", path, "default")]
        else:
            engines.append((name, path, None))
    lat: dict[str, list[list[float]]] = {}
    lat_parse: dict[str, list[list[float]]] = {}
    checks: dict[str, dict] = {}
    regime: dict[str, list] = {}
    for run in range(runs):
        for name, path, connection in (engines if run % 2 == 0 else engines[::-1]):
            if connection == "cache_dir":
                regime.setdefault(name, []).append({"cache_bytes": tree_bytes(cache_dir(path)),
                                                    "table_bytes": tree_bytes(path)})
            r = first_call_once(name, path, qs, warm, scratch, 11 + run, connection or "cache_dir",
                                flush_bytes=flush_bytes)
            lat.setdefault(name, []).append(r["lat_us"])
            if "lat_parse_us" in r:
                lat_parse.setdefault(name, []).append(r["lat_parse_us"])
            if "answers" in r:
                base = name.removesuffix("_default")
                check_answers(checks.setdefault(f"{name} first call = repeated", {"queries": 0, "differ": []}),
                              qs, r["answers"], answers[base])
    out: dict[str, dict] = {}
    for name, per_run in lat.items():
        o = out[name] = {}
        for i, (cls, _, _, k) in enumerate(qs):
            c = o.setdefault(f"{cls}/k{k}", {"lat_us": [], "lat_parse_us": []})
            c["lat_us"].append(statistics.median(run[i] for run in per_run))
            if name in lat_parse:
                c["lat_parse_us"].append(statistics.median(run[i] for run in lat_parse[name]))
    return out, {"checks": checks, "disk_cache": regime, "cpu_caches_emptied_bytes": flush_bytes}


def check_answers(into: dict, qs, got: list, want: list) -> None:
    """Counts the queries compared and notes (up to 20) those whose answers differ."""
    for q, g, w in zip(qs, got, want):
        into["queries"] += 1
        if g != w and len(into["differ"]) < 20:
            into["differ"].append({"query": q, "got": g[:5], "want": w[:5]})
        if g != w:
            into["differ_count"] = into.get("differ_count", 0) + 1


def fast_paths_off_check(paths: dict, qs, scratch: Path, answers: dict) -> dict:
    """Every timed query once more on each of our tables in a process whose configuration
    (a korvel.yaml in its working directory) sets diagnostics.disable_fast_paths: the
    plain path, whose answers must equal the fast ones to the bit."""
    here = scratch / "fast_paths_off"
    here.mkdir(exist_ok=True)
    (here / "korvel.yaml").write_text("diagnostics:\n  disable_fast_paths: true\n")
    checks = {}
    for name, path in paths.items():
        if not name.startswith("korvel"):
            continue
        r = first_call_once(name, path, qs, [], scratch, 5, "default", cwd=here)
        check_answers(checks.setdefault(f"{name} fast paths off = repeated", {"queries": 0, "differ": []}),
                      qs, r["answers"], answers[name])
    return checks


def first_call_entries(runs: dict) -> list[dict]:
    """p50/p99 per case of each engine at first call, and the ratios the targets use:
    tantivy+parse over ours (one commit against our optimized table, a commit per append
    against ours as appended), through the filled disk cache and as a default connection."""
    rows = []
    for case in runs["korvel"]:
        e = {"case": case}
        for name in ("korvel", "korvel_optimized", "korvel_default", "korvel_optimized_default"):
            if name in runs:
                e[name] = summary(runs[name][case]["lat_us"])
        for name in ("tantivy", "tantivy_appended"):
            t = runs[name][case]
            e[name] = {**summary(t["lat_us"]), "with_parse": summary(t["lat_parse_us"])}
        tap, tp = e["tantivy_appended"]["with_parse"]["p50_us"], e["tantivy"]["with_parse"]["p50_us"]
        e["ratio_p50"] = {
            "tantivy_appended+parse/korvel": ratio(tap, e["korvel"]["p50_us"]),
            "tantivy+parse/optimized": ratio(tp, e["korvel_optimized"]["p50_us"]),
            "tantivy/optimized": ratio(e["tantivy"]["p50_us"], e["korvel_optimized"]["p50_us"])}
        if "korvel_default" in e:
            e["ratio_p50"]["tantivy_appended+parse/korvel_default"] = ratio(tap, e["korvel_default"]["p50_us"])
            e["ratio_p50"]["tantivy+parse/optimized_default"] = ratio(tp, e["korvel_optimized_default"]["p50_us"])
        rows.append(e)
    return rows


def timed_queries(docs) -> list:
    """(class, mode, text, k): a list of its own for each k, no two queries of the same
    words (run_fts_search.query_key) in two classes or at two ks, so that no timed first
    call meets a plan another one kept (the kept plan's key has no k)."""
    draws = fs.make_query_draws(docs, len(fs.KS))
    return [(c, m, t, k) for k, qs in zip(fs.KS, draws) for (c, m, t) in qs]


def warm_up_queries(docs, qs) -> list:
    """A second draw of every class, without the timed queries' words: warms the data, not them."""
    timed = {fs.query_key(m, t) for _, m, t, _ in qs}
    return [(c, m, t, k) for k in fs.KS for (c, m, t) in fs.make_queries(docs, fs.qgen.SEED + 1)
            if fs.query_key(m, t) not in timed]


def table_dir(root: Path) -> Path:
    found = sorted(p for p in root.glob(f"{TABLE}-*") if p.is_dir())
    if len(found) != 1:
        raise SystemExit(f"table_bm25: expected one table directory under {root}, found {found}")
    return found[0]


def run_cold(root: Path, cache: Path, qs, cold: int, latency_ms: int) -> dict:
    cases: dict[str, list] = {}
    for c, m, t, k in qs:
        got = cases.setdefault(f"{c}/k{k}", [])
        if len(got) < cold:
            got.append([t, m, k])
    qfile = cache / f"{root.name}_cold_queries.json"
    qfile.write_text(json.dumps({"kind": "bm25", "column": "body", "cases": cases}), encoding="utf-8")
    out = cache / f"{root.name}_cold.json"
    subprocess.run([sys.executable, str(HERE / "cold_queries.py"), "--catalog", str(root), "--table", TABLE,
                    "--queries", str(qfile), "--out", str(out), "--latency-ms", str(latency_ms)], check=True)
    return json.loads(out.read_text())["cases"]


def spread_sample(qs, n: int) -> tuple[list, dict[str, list[int]]]:
    """Every case's queries thinned to about n, evenly spread over the case (its classes
    come in blocks, rare to top terms), and per case the positions kept."""
    counts: dict[str, int] = {}
    for c, _, _, k in qs:
        counts[f"{c}/k{k}"] = counts.get(f"{c}/k{k}", 0) + 1
    out, kept, seen = [], {}, {}
    for q in qs:
        case = f"{q[0]}/k{q[3]}"
        i = seen.get(case, 0)
        seen[case] = i + 1
        if not n or i % max(1, counts[case] // n) == 0:
            out.append(q)
            kept.setdefault(case, []).append(i)
    return out, kept


def summary(lat: list[float]) -> dict:
    return {"p50_us": round(fs.pct(lat, 50), 1), "p99_us": round(fs.pct(lat, 99), 1)}


def ratio(peer: float, ours: float) -> float | None:
    return round(peer / ours, 2) if ours > 0 and peer > 0 else None


def cold_summary(cold: dict, case: str) -> dict | None:
    c = [x for x in cold.get(case, {}).get("cold_us", []) if x >= 0]
    rt = [x for x in cold.get(case, {}).get("round_trips", []) if x >= 0]
    if not c:
        return None
    out = {"queries": len(c), **summary(c)}
    if rt:
        out |= {"round_trips_p50": fs.pct(rt, 50), "round_trips_max": max(rt)}
    return out


def entries(ours: dict, opt: dict, peers: dict, cold: dict, cold_opt: dict, kept: dict) -> list[dict]:
    rows = []
    for case, o in ours.items():
        if case.startswith("_"):
            continue
        k = case.rsplit("/k", 1)[1]
        own_fixed = ours["_overhead"][f"k{k}"]
        e = {"case": case, "queries": len(o["lat_us"]), "korvel": summary(o["lat_us"])}
        if cold_summary(cold, case):
            e["korvel_cold"] = cold_summary(cold, case)
        oo = opt[case]
        e["korvel_optimized"] = {**summary(oo["lat_us"]),
                                 "same_top10_as_appended": sum(a == b for a, b in zip(o["hits"], oo["hits"]))}
        if cold_summary(cold_opt, case):
            e["korvel_optimized_cold"] = cold_summary(cold_opt, case)
        for name, peer in peers.items():
            p = peer.get(case)
            if not p:
                e[name] = None
                continue
            s = summary(p["lat_us"])
            fixed = peer["_overhead"][f"k{k}"]
            # A peer that ran a sample of a case is set against ours on the same queries.
            at = kept.get(name, {}).get(case, range(len(o["lat_us"])))
            mine = summary([o["lat_us"][i] for i in at])
            mine_opt = summary([oo["lat_us"][i] for i in at])
            e[name] = {"queries": len(p["lat_us"]), **s, "ratio_p50": ratio(s["p50_us"], mine["p50_us"]),
                       "ratio_p50_corrected": ratio(s["p50_us"] - fixed, mine["p50_us"] - own_fixed),
                       "ratio_p50_optimized": ratio(s["p50_us"], mine_opt["p50_us"]),
                       "recall10_of_korvel": fs.recall10([o["hits"][i] for i in at], p["hits"])}
            if p.get("lat_parse_us"):
                # The same queries with the peer building each from its text inside the
                # timed call, as ours does.
                w = summary(p["lat_parse_us"])
                e[name]["with_parse"] = {**w, "ratio_p50": ratio(w["p50_us"], mine["p50_us"]),
                                         "ratio_p50_optimized": ratio(w["p50_us"], mine_opt["p50_us"])}
        rows.append(e)
    return rows


def fmt(x) -> str:
    if x is None:
        return "–"
    return f"{x:,.0f}" if x >= 1000 else f"{x:,.1f}" if x < 100 else f"{x:,.0f}"


def round_trips(cold: dict) -> str:
    """p50 (max) of a case's sequential storage round trips cold."""
    if "round_trips_p50" not in cold:
        return "–"
    return f"{cold['round_trips_p50']:g} ({cold['round_trips_max']:g})"


COLD_BEGIN = "<!-- table_bm25_cold:begin -->"
COLD_END = "<!-- table_bm25_cold:end -->"


def cold_only(args, docs: list[str], counts: dict, qs, cache: Path) -> int:
    """Cold runs only, on two tables of their own (as appended, and optimized), written
    into the results beside the warm figures as `cold_from_python`."""
    load_start = round(os.getloadavg()[0], 1)
    cycled = len(docs)
    if args.cycle_to and len(docs) < args.cycle_to:
        docs = [docs[i % cycled] for i in range(args.cycle_to)]
    root, root_opt = cache / "table_bm25_cold", cache / "table_bm25_cold_optimized"
    build_s = build_korvel(root, docs, args.append)
    cold = run_cold(root, cache, qs, args.cold, args.latency_ms)
    build_korvel(root_opt, docs, args.append)
    optimize_s = optimize_korvel(root_opt)
    cold_opt = run_cold(root_opt, cache, qs, args.cold, args.latency_ms)
    doc = {"date": dt.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"), "cpus": sorted(os.sched_getaffinity(0)),
           "load_average_start": load_start, "load_average_end": round(os.getloadavg()[0], 1),
           "documents": len(docs), "distinct_passages": cycled, "documents_by_corpus": counts,
           "superfiles": superfile_count(root), "superfiles_optimized": superfile_count(root_opt),
           "append_rows": args.append, "korvel_build_s": round(build_s, 1), "korvel_optimize_s": round(optimize_s, 1),
           "cold": f"first {args.cold} queries per case, each through a new connection (storage option "
                   f"simulated_latency_ms={args.latency_ms}) with an empty disk cache; the table's open is "
                   "neither timed nor counted",
           "cases": {case: {"korvel_cold": cold_summary(cold, case), "korvel_optimized_cold": cold_summary(cold_opt, case)}
                     for case in cold}}
    out = args.out
    result = json.loads(out.read_text()) if out.is_file() else {}
    result["cold_from_python"] = doc
    write_json(out, result, indent=1)
    if out == HERE / "results" / "table_bm25.json":
        replace_readme_block(HERE / "README.md", COLD_BEGIN, COLD_END, cold_table(doc))
    print(cold_table(doc))
    return 0


def cold_table(doc: dict) -> str:
    stand_in = doc["documents"] > doc["distinct_passages"]
    lines = [
        f"Cold from Python, latest run: {doc['date']}, CPUs {doc['cpus'][0]}-{doc['cpus'][-1]}, load average "
        f"{doc['load_average_start']} at the start and {doc['load_average_end']} at the end, {doc['documents']:,} "
        + (f"documents ({doc['distinct_passages']:,} passages of the corpus at hand repeated: the extra corpus was "
           "not built) " if stand_in else "passages ")
        + f"in {doc['superfiles']} superfiles as appended ({doc['append_rows']:,} a call), "
        f"{doc['superfiles_optimized']} after `Table.optimize()`; {doc['cold']}. p50 and p99 in ms; round trips "
        "p50 (max): the longest chain of storage requests each started after the previous one had finished.",
        "",
        "| case | cold p50 | cold p99 | round trips | optimized cold p50 | optimized cold p99 | optimized round trips |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for case in sorted(doc["cases"]):
        c, o = doc["cases"][case]["korvel_cold"] or {}, doc["cases"][case]["korvel_optimized_cold"] or {}
        ms = lambda e, k: fmt(e[k] / 1000) if k in e else "–"  # noqa: E731
        lines.append(f"| {case} | {ms(c, 'p50_us')} | {ms(c, 'p99_us')} | {round_trips(c)} | {ms(o, 'p50_us')} "
                     f"| {ms(o, 'p99_us')} | {round_trips(o)} |")
    return "\n".join(lines)


def readme_block(doc: dict) -> str:
    """One table per CPU count and regime, each with its regime and CPU count above it."""
    lines = ["Every engine from Python, the query text parsed inside each timed call on both sides "
             "(\"+parse\": tantivy's `parse_query` in the call; tantivy `count=False`); latencies in µs (p50); "
             "ratios peer / ours (above 1: ours faster). \"as appended\" is set against tantivy with a commit "
             "per append, \"optimized\" against tantivy in one commit. Our reader pool is as wide as the CPUs "
             "given; tantivy's binding searches one query on one thread (it exposes no searcher executor)."]
    for key in sorted(doc.get("runs", {})):
        r = doc["runs"][key]
        m = r["conditions"]
        n = m["cpu_count"]
        head = (f"{r['documents']:,} passages, {r['superfiles']} superfiles as appended, "
                f"{r['superfiles_optimized']} after optimize; tantivy {r['tantivy_segments']['commit_per_append']} "
                f"segments as appended, {r['tantivy_segments']['one_commit']} in one commit; {m['date']}, {m['cpu']}, "
                f"load average {m.get('load_average_1m_start')} at the start and {m['load_average_1m']} at the end")
        runs = r.get("first_call_runs", 1)
        for regime, title in (("first_call", "first call (every query once, shuffled, after a warm-up of "
                                              "other queries; ours and tantivy each in a fresh process; a text of "
                                              f"its own per class and k; each query's median of {runs} such "
                                              "processes; CPU caches emptied before the timed calls"
                                              + (f" ({r['first_call_regime'].get('cpu_caches_emptied_bytes', 0) >> 20:,} MiB "
                                                 "written)" if r.get("first_call_regime") else "")
                                              + "; ours through the disk cache its parent filled, and "
                                              "\"default\": a default connection, without a disk cache)"),
                              ("repeated", f"repeated (fastest of {r['repetitions']} rounds after a warm-up round)")):
            default = regime == "first_call" and "korvel_default" in r[regime][0]
            lines += ["", f"**{n} CPU{'s' if n > 1 else ''} for every engine (CPUs {m['cpus']}), {title}**; {head}.", "",
                      "| case | ours as appended | ours optimized "
                      + ("| ours as appended, default | ours optimized, default " if default else "")
                      + "| tantivy appended+parse | tantivy+parse "
                      "| tantivy (prebuilt query) | appended+parse / as appended | +parse / optimized "
                      "| prebuilt / optimized " + ("| appended+parse / as appended, default "
                                                   "| +parse / optimized, default " if default else "") + "|",
                      "|---|---:|---:|---:|---:|---:|---:|---:|---:" + ("|---:|---:|---:|---:" if default else "") + "|"]
            for e in sorted(r[regime], key=lambda e: e["case"]):
                t, ta = e["tantivy"] or {}, e["tantivy_appended"] or {}
                if regime == "first_call":
                    rr = e["ratio_p50"]
                    ratios = [rr["tantivy_appended+parse/korvel"], rr["tantivy+parse/optimized"], rr["tantivy/optimized"]]
                    if default:
                        ratios += [rr["tantivy_appended+parse/korvel_default"], rr["tantivy+parse/optimized_default"]]
                else:
                    ratios = [ta["with_parse"]["ratio_p50"], t["with_parse"]["ratio_p50_optimized"],
                              t["ratio_p50_optimized"]]
                ours = [fmt(e["korvel"]["p50_us"]), fmt(e["korvel_optimized"]["p50_us"])]
                if default:
                    ours += [fmt(e["korvel_default"]["p50_us"]), fmt(e["korvel_optimized_default"]["p50_us"])]
                lines.append("| " + " | ".join([
                    e["case"], *ours,
                    fmt(ta["with_parse"]["p50_us"]), fmt(t["with_parse"]["p50_us"]), fmt(t["p50_us"]),
                    *[str(x) for x in ratios]]) + " |")
            if regime == "first_call" and r.get("first_call_regime"):
                checks = r["first_call_regime"]["checks"]
                lines += ["", "Answers (ids, score bits, order) checked against the repeated regime's: " + "; ".join(
                    f"{name}: {c['queries']:,} queries, {c.get('differ_count', 0)} differ" for name, c in checks.items())
                    + "."]
    return "\n".join(lines)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", type=Path, default=HERE.parent / "build-bench")
    ap.add_argument("--corpus", type=Path, default=default_cache() / "paragraphs.txt",
                    help="the base corpus; the extra one is read from beside it")
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--sqlite", action="store_true", help="also run SQLite FTS5 (repeated regime only)")
    ap.add_argument("--sqlite-repetitions", type=int, default=3)
    ap.add_argument("--append", type=int, default=50_000)
    ap.add_argument("--max-docs", type=int, default=0, help="first N documents only (0: all)")
    ap.add_argument("--cold", type=int, default=0, help="queries per case also run cold (from Python, bench/cold_queries.py; 0: none)")
    ap.add_argument("--sqlite-queries", type=int, default=40,
                    help="FTS5 runs about N queries of every case only; 0: all")
    ap.add_argument("--latency-ms", type=int, default=20, help="storage latency per request, cold runs")
    ap.add_argument("--out", type=Path, default=HERE / "results" / "table_bm25.json")
    ap.add_argument("--cpus", default="", help="CPUs every engine is held to ('12', '13,14'); '' keeps the inherited set")
    ap.add_argument("--reuse", action="store_true", help="search the tables a previous run built")
    ap.add_argument("--build-only", action="store_true", help="build (and optimize) our tables, then stop")
    ap.add_argument("--first-call-runs", type=int, default=3,
                    help="fresh processes per engine in the first-call regime; each query's median is kept")
    ap.add_argument("--first-call-flush-mb", type=int, default=-1,
                    help="MiB each first-call process writes between its warm-up and its timed calls, emptying "
                         "the CPU caches (-1: twice the last-level cache; 0: none)")
    ap.add_argument("--first-call-child", help=argparse.SUPPRESS)
    ap.add_argument("--cold-only", action="store_true",
                    help="only the cold runs, on tables of their own, stored as cold_from_python beside the "
                         "figures already in the results")
    ap.add_argument("--cycle-to", type=int, default=0,
                    help="with --cold-only: the passages at hand repeated up to N documents (a stand-in when "
                         "the extra corpus is not built)")
    args = ap.parse_args()
    if args.first_call_child:
        return first_call_child(args)
    # Before korvel is imported: its thread pools are as wide as the CPUs it may use.
    hold_to_cpus(args.cpus)
    load_start = round(os.getloadavg()[0], 1)
    docs, counts = documents(args.corpus.parent)
    if args.max_docs:
        docs = docs[:args.max_docs]
        counts = {"base": min(counts["base"], len(docs)), "extra": max(0, len(docs) - counts["base"])}
    print(f"table_bm25: {len(docs)} passages", file=sys.stderr)
    qs = timed_queries(docs)
    warm = warm_up_queries(docs, qs)
    cache = args.corpus.parent
    if args.cold_only:
        return cold_only(args, docs, counts, qs, cache)
    root, root_opt = cache / "table_bm25", cache / "table_bm25_optimized"
    built = cache / "table_bm25_built.json"
    if args.reuse and built.is_file():
        b = json.loads(built.read_text())
        build_s, optimize_s = b["build_s"], b["optimize_s"]
    else:
        build_s = build_korvel(root, docs, args.append)
        build_korvel(root_opt, docs, args.append)
        optimize_s = optimize_korvel(root_opt)
        built.write_text(json.dumps({"build_s": build_s, "optimize_s": optimize_s, "documents": len(docs),
                                     "built_on_cpus": sorted(os.sched_getaffinity(0))}))
    print(f"korvel built in {build_s:.0f} s, optimized in {optimize_s:.0f} s", file=sys.stderr)
    if args.build_only:
        return 0
    cold = run_cold(root, cache, qs, args.cold, args.latency_ms) if args.cold else {}
    cold_opt = run_cold(root_opt, cache, qs, args.cold, args.latency_ms) if args.cold else {}
    t = time.perf_counter()
    engines = {"korvel": KorvelRunner(root, qs, args.repetitions),
               "korvel_optimized": KorvelRunner(root_opt, qs, args.repetitions),
               "tantivy": fs.TantivyRunner(docs, qs, args.repetitions, count=False),
               # Built as our table is, a commit per append, its default merging keeping
               # what it keeps.
               "tantivy_appended": fs.TantivyRunner(docs, qs, args.repetitions, commit_every=args.append, count=False)}
    print(f"engines ready in {time.perf_counter() - t:.0f} s", file=sys.stderr)
    # First call before any repeated round: each engine in a fresh process over the same
    # files, so that no per-query state of this process is there.
    paths = {"korvel": root, "korvel_optimized": root_opt, "tantivy": engines["tantivy"].dir,
             "tantivy_appended": engines["tantivy_appended"].dir}
    answers = {"korvel": engines["korvel"].answers, "korvel_optimized": engines["korvel_optimized"].answers}
    flush = args.first_call_flush_mb << 20 if args.first_call_flush_mb >= 0 else 2 * last_level_cache_bytes()
    fc, fc_regime = first_calls(paths, qs, warm, cache, args.first_call_runs, answers, flush)
    fc_regime["checks"] |= fast_paths_off_check(paths, qs, cache, answers)
    t = time.perf_counter()
    for _ in range(args.repetitions):
        for e in engines.values():
            e.round()
    print(f"timed rounds done in {time.perf_counter() - t:.0f} s", file=sys.stderr)
    ours, opt = engines["korvel"].result(), engines["korvel_optimized"].result()
    tan, tan_app = engines["tantivy"].result(), engines["tantivy_appended"].result()
    tan_segments, tan_app_segments = engines["tantivy"].segments, engines["tantivy_appended"].segments
    for e in engines.values():
        if hasattr(e, "close"):
            e.close()
    peers, kept, fixed = {"tantivy": tan, "tantivy_appended": tan_app}, {}, {}
    if args.sqlite:
        sq_qs, kept["sqlite_fts5"] = spread_sample(qs, args.sqlite_queries)
        peers["sqlite_fts5"] = fs.run_sqlite(docs, sq_qs, args.sqlite_repetitions)
    for name, peer in {"korvel": ours, "korvel_optimized": opt, **peers}.items():
        fixed[name] = peer["_overhead"]
    run = {"conditions": run_conditions(load_start), "documents": len(docs), "documents_by_corpus": counts,
           "superfiles": superfile_count(root), "superfiles_optimized": superfile_count(root_opt),
           "append_rows": args.append, "korvel_build_s": round(build_s, 1), "korvel_optimize_s": round(optimize_s, 1),
           "korvel_built_on_cpus": json.loads(built.read_text()).get("built_on_cpus"),
           "repetitions": args.repetitions, "warm_up_queries": len(warm),
           "tantivy_segments": {"one_commit": tan_segments, "commit_per_append": tan_app_segments},
           "tantivy_search": "count=False; parse_query inside the timed call in the +parse figures",
           "fixed_cost_us": fixed,
           "first_call_runs": args.first_call_runs,
           "first_call_regime": fc_regime,
           "first_call": first_call_entries(fc),
           "repeated": entries(ours, opt, peers, cold, cold_opt, kept)}
    key = f"{run['conditions']['cpu_count']}_cpu"
    doc = merge_by_cpu_count(args.out, key, run)
    write_json(args.out, doc, indent=1)
    if args.out == HERE / "results" / "table_bm25.json":
        replace_readme_block(HERE / "README.md", README_BEGIN, README_END, readme_block(doc))
    for e in run["first_call"]:
        print("first call", e["case"], e["korvel"]["p50_us"], e["korvel_optimized"]["p50_us"], e["ratio_p50"])
    bad = {name: c.get("differ_count", 0) for name, c in fc_regime["checks"].items() if c.get("differ_count")}
    for name, c in fc_regime["checks"].items():
        print(f"check {name}: {c['queries']} answers, {c.get('differ_count', 0)} differ", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
