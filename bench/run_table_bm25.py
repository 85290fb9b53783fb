#!/usr/bin/env python3
"""BM25 top-k search latency over a whole table, ours against tantivy and SQLite FTS5.

Documents: the passages of bench/run_fts_search.py (paragraphs cut at sentence ends) of
the base corpus and then of the extra sources (bench/corpus.py --extra), in that order,
so the table passes 1,000,000 documents. Every engine is driven from Python in this one
process, one thread each:
  korvel   korvel.connect(<dir>), create_table, append of --append rows per call (one
           superfile each), then Table.bm25_search on a table opened afresh; measured
           twice: as appended, and a second table of the same appends after
           Table.optimize() (compaction merging the superfiles into target-size outputs,
           our counterpart of tantivy's segment merging)
  tantivy  one index of the same documents with its default segment merging, built
           twice: all documents in one commit (one segment), and with a commit after
           every --append documents, as our table is built (its merging leaves a few
           segments); the first is set against our optimized table, the second against
           ours as appended
  sqlite   one FTS5 table, optimized
Query classes and timing as in run_fts_search.py, drawn from these documents: a query's
latency is its fastest of --repetitions rounds after a warm-up round; p50 and p99 per
class. Ours and tantivy are all built and warmed before any timing, and every timed round
goes through each of them in turn, so that a busy spell of the machine falls on all alike. Each engine's fixed per-call cost (a term in no document) is measured too, and the
ratios are shown raw and with each side's own fixed cost taken off. The whole run is held
to --cpus (default two): our thread pools are as wide as the CPUs the process may use,
and on a machine busy with other work a pool as wide as the machine waits on the
scheduler at every hand-off.

Cold: bench/cold_queries.py runs the first --cold queries of every class once more from
Python, each through a new connection whose storage adds --latency-ms to every request
(the storage option `simulated_latency_ms`) and whose disk cache starts empty, and
counts each query's sequential storage round trips.

  python3 bench/run_table_bm25.py --build-dir build-bench [--repetitions 3]
"""
from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from _common import replace_readme_block, write_json  # noqa: E402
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
        for cls, mode, text, k in qs:
            res = table.bm25_search("body", text, k, mode, ["n"])
            o = self.out.setdefault(f"{cls}/k{k}", {"lat_us": [], "hits": []})
            o["hits"].append(res.column("n").to_pylist()[:10])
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


def readme_table(doc: dict) -> str:
    fixed = doc["fixed_cost_us"]
    lines = [
        f"Latest run: {doc['date']}, {doc['machine']}, held to CPUs {doc['cpus']}, load average "
        f"{doc['load_average']}, {doc['documents']:,} passages ({doc['documents_by_corpus']['base']:,} base, "
        f"{doc['documents_by_corpus']['extra']:,} extra) in {doc['superfiles']} superfiles as appended (built in "
        f"{doc['korvel_build_s']:,.0f} s from Python); \"optimized\": a second table of the same appends after "
        f"`Table.optimize()`, {doc['superfiles_optimized']} superfile(s) (optimize took "
        f"{doc['korvel_optimize_s']:,.0f} s); fastest of "
        f"{doc['repetitions']} runs per query after a warm-up (SQLite {doc['sqlite_repetitions']}), "
        "every engine from Python; warm latencies in µs, "
        f"cold in ms ({doc['cold']}). Fixed per-call cost (a term in no document), k = 10: korvel "
        f"{fixed['korvel']['k10']} µs (optimized {fixed['korvel_optimized']['k10']} µs), tantivy {fixed['tantivy']['k10']} µs "
        f"({fixed['tantivy'].get('k10_with_parse', '–')} µs with its query built from text in the call), "
        f"SQLite {fixed['sqlite_fts5']['k10']} µs. "
        "Ours takes the query as text and parses it inside every timed call; \"tantivy\" columns time its search of a "
        "query built beforehand (its `parse_query` outside the timing), \"tantivy+parse\" the same queries with "
        "`parse_query` of the text inside the timed call (a pass of its own over the queries in every round). "
        "Ratios: peer p50 / korvel p50 (above 1: korvel faster), \"−call\" with each side's fixed cost taken off; "
        "SQLite ran an even sample of each case (its ratio is on the same queries of ours); "
        "\"same top 10\": queries whose top 10 ids the optimized table returns in the as-appended order. "
        f"tantivy is built twice: all documents in one commit ({doc['tantivy_segments']['one_commit']} segment(s) "
        "after its merging: the \"tantivy\" columns, set against our optimized table), and with a commit after every "
        f"{doc['append_rows']:,} documents as our table is appended ({doc['tantivy_segments']['commit_per_append']} "
        "segments after its default merging: the \"tantivy appended\" columns, set against our table as appended).",
        "",
        "| case | korvel p50 | korvel p99 | cold p50 (ms) | cold p99 (ms) | cold round trips | optimized p50 "
        "| optimized p99 | optimized cold p50 (ms) | optimized cold round trips | tantivy p50 | tantivy p99 | tantivy+parse p50 | sqlite p50 "
        "| sqlite p99 | tantivy/korvel | tantivy/optimized | tantivy+parse/korvel | tantivy+parse/optimized "
        "| tantivy−call/korvel | tantivy appended+parse p50 | tantivy appended+parse/korvel "
        "| sqlite/korvel | tantivy r@10 | sqlite r@10 | same top 10 |",
        "|---|" + "---:|" * 25,
    ]
    for e in sorted(doc["cases"], key=lambda e: e["case"]):
        k, c = e["korvel"], e.get("korvel_cold") or {}
        o, oc = e["korvel_optimized"], e.get("korvel_optimized_cold") or {}
        t, q = e.get("tantivy") or {}, e.get("sqlite_fts5") or {}
        tp = t.get("with_parse") or {}
        ta = (e.get("tantivy_appended") or {}).get("with_parse") or {}
        cold = [fmt(c[x] / 1000) if x in c else "–" for x in ("p50_us", "p99_us")]
        lines.append("| " + " | ".join([
            e["case"], fmt(k["p50_us"]), fmt(k["p99_us"]), *cold, round_trips(c), fmt(o["p50_us"]),
            fmt(o["p99_us"]), fmt(oc["p50_us"] / 1000) if oc else "–", round_trips(oc), fmt(t.get("p50_us")), fmt(t.get("p99_us")),
            fmt(tp.get("p50_us")), fmt(q.get("p50_us")), fmt(q.get("p99_us")), str(t.get("ratio_p50")),
            str(t.get("ratio_p50_optimized")), str(tp.get("ratio_p50")), str(tp.get("ratio_p50_optimized")),
            str(t.get("ratio_p50_corrected")), fmt(ta.get("p50_us")), str(ta.get("ratio_p50")), str(q.get("ratio_p50")), str(t.get("recall10_of_korvel")),
            str(q.get("recall10_of_korvel")), f"{o['same_top10_as_appended']}/{e['queries']}"]) + " |")
    return "\n".join(lines)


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


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", type=Path, default=HERE.parent / "build-bench")
    ap.add_argument("--corpus", type=Path, default=default_cache() / "paragraphs.txt",
                    help="the base corpus; the extra one is read from beside it")
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--sqlite-repetitions", type=int, default=3,
                    help="rounds of SQLite, which runs on its own after the others")
    ap.add_argument("--append", type=int, default=50_000)
    ap.add_argument("--max-docs", type=int, default=0, help="first N documents only (0: all)")
    ap.add_argument("--cold", type=int, default=10, help="queries per case also run cold")
    ap.add_argument("--sqlite-queries", type=int, default=40,
                    help="FTS5 runs about N queries of every case only (its OR queries take "
                         "most of a second each at this size); 0: all")
    ap.add_argument("--latency-ms", type=int, default=20, help="storage latency per request, cold runs")
    ap.add_argument("--out", type=Path, default=HERE / "results" / "table_bm25.json")
    ap.add_argument("--cpus", default="0,1", help="CPUs this run (every engine) is held to; '' for all")
    ap.add_argument("--cold-only", action="store_true",
                    help="only the cold runs, on tables of their own, stored as cold_from_python beside the "
                         "figures already in the results")
    ap.add_argument("--cycle-to", type=int, default=0,
                    help="with --cold-only: the passages at hand repeated up to N documents (a stand-in when "
                         "the extra corpus is not built)")
    args = ap.parse_args()
    if args.cpus:
        # Before korvel is imported: its thread pools are as wide as the CPUs it may use.
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    docs, counts = documents(args.corpus.parent)
    if args.max_docs:
        docs = docs[:args.max_docs]
        counts = {"base": min(counts["base"], len(docs)), "extra": max(0, len(docs) - counts["base"])}
    print(f"table_bm25: {len(docs)} passages", file=sys.stderr)
    qs0 = fs.make_queries(docs)
    qs = [(c, m, t, k) for k in fs.KS for (c, m, t) in qs0]
    cache = args.corpus.parent
    if args.cold_only:
        return cold_only(args, docs, counts, qs, cache)
    root, root_opt = cache / "table_bm25", cache / "table_bm25_optimized"

    build_s = build_korvel(root, docs, args.append)
    print(f"korvel built in {build_s:.0f} s", file=sys.stderr)
    cold = run_cold(root, cache, qs, args.cold, args.latency_ms) if args.cold else {}
    build_korvel(root_opt, docs, args.append)
    optimize_s = optimize_korvel(root_opt)
    print(f"korvel optimized in {optimize_s:.0f} s", file=sys.stderr)
    cold_opt = run_cold(root_opt, cache, qs, args.cold, args.latency_ms) if args.cold else {}
    # Every engine is built and warmed first; then the timed rounds go round the engines,
    # so that a busy spell of the machine falls on all of them alike.
    t = time.perf_counter()
    engines = {"korvel": KorvelRunner(root, qs, args.repetitions),
               "korvel_optimized": KorvelRunner(root_opt, qs, args.repetitions),
               "tantivy": fs.TantivyRunner(docs, qs, args.repetitions),
               # Built as our table is, a commit per append, its default merging keeping
               # what it keeps.
               "tantivy_appended": fs.TantivyRunner(docs, qs, args.repetitions, commit_every=args.append)}
    print(f"engines ready in {time.perf_counter() - t:.0f} s", file=sys.stderr)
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
    t = time.perf_counter()
    sq_qs, sq_kept = spread_sample(qs, args.sqlite_queries)
    sq = fs.run_sqlite(docs, sq_qs, args.sqlite_repetitions)
    print(f"sqlite done in {time.perf_counter() - t:.0f} s", file=sys.stderr)

    superfiles = superfile_count(root)
    doc = {"benchmark": "table_bm25", "date": dt.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"),
           "machine": f"{os.cpu_count()} CPUs visible", "driver": "Python, one thread per engine",
           "documents": len(docs), "documents_by_corpus": counts, "superfiles": superfiles,
           "append_rows": args.append, "korvel_build_s": round(build_s, 1),
           "superfiles_optimized": superfile_count(root_opt), "korvel_optimize_s": round(optimize_s, 1),
           "repetitions": args.repetitions, "sqlite_repetitions": args.sqlite_repetitions,
           "tantivy_segments": {"one_commit": tan_segments, "commit_per_append": tan_app_segments},
           "fixed_cost_us": {"korvel": ours["_overhead"], "korvel_optimized": opt["_overhead"],
                             "tantivy": tan["_overhead"], "tantivy_appended": tan_app["_overhead"],
                             "sqlite_fts5": sq["_overhead"]},
           "cold": f"first {args.cold} queries per case on a freshly opened table, empty disk cache, "
                   f"{args.latency_ms} ms added to every storage request (from Python, storage option "
                   "simulated_latency_ms; round trips: the longest chain of dependent requests)",
           "mode": "warm",
           "ratio": "peer p50 / korvel p50 (above 1: korvel faster); corrected: each side's fixed "
                    "per-call cost (a term in no document) taken off first",
           "load_average": round(os.getloadavg()[0], 1),
           "cases": entries(ours, opt, {"tantivy": tan, "tantivy_appended": tan_app, "sqlite_fts5": sq}, cold, cold_opt,
                            {"sqlite_fts5": sq_kept})}
    doc["cpus"] = sorted(os.sched_getaffinity(0))
    write_json(args.out, doc, indent=1)
    if args.out == HERE / "results" / "table_bm25.json":
        replace_readme_block(HERE / "README.md", README_BEGIN, README_END, readme_table(doc))
    for e in doc["cases"]:
        print(e["case"], e["korvel"], e["korvel_optimized"], (e["tantivy"] or {}).get("p50_us"),
              (e["sqlite_fts5"] or {}).get("p50_us"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
