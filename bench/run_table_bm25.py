#!/usr/bin/env python3
"""BM25 top-k search latency over a whole table, ours against tantivy and SQLite FTS5.

Documents: the passages of bench/run_fts_search.py (the corpus's paragraphs cut at
sentence ends), all of them. Our table is built by appends of 50,000 documents (one
superfile each) and searched warm through the table's bm25_search (C++, in-process, until
the Python classes exist); tantivy holds one index of the same documents with its default
segment merging; SQLite FTS5 one table. Query classes and timing as in run_fts_search.py:
a query's latency is its fastest of --repetitions runs after a warm-up; p50 and p99 per
class. Cold: the first --cold queries of every class once more, each on a table opened
afresh over storage that adds --latency-ms per request, with an empty disk cache.

  python3 bench/run_table_bm25.py --build-dir build-bench [--repetitions 3]
"""
from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from _common import write_json  # noqa: E402
from corpus import default_cache  # noqa: E402
import run_fts_search as fs  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", type=Path, default=HERE.parent / "build-bench")
    ap.add_argument("--corpus", type=Path, default=default_cache() / "paragraphs.txt")
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--append", type=int, default=50_000)
    ap.add_argument("--cold", type=int, default=20, help="queries per case also run cold")
    ap.add_argument("--latency-ms", type=int, default=20, help="storage latency per request, cold runs")
    args = ap.parse_args()
    exe = args.build_dir / "bench" / "bench_table_bm25"
    cache = args.corpus.parent
    docs = fs.passages(args.corpus)
    print(f"table_bm25: {len(docs)} passages", file=sys.stderr)
    qs0 = [q for q in fs.make_queries(docs)]
    qs = [(c, m, t, k) for k in fs.KS for (c, m, t) in qs0]
    docs_file = cache / "table_passages.txt"
    docs_file.write_text("\n".join(d.replace("\n", " ") for d in docs) + "\n", encoding="utf-8")
    qfile = cache / "table_queries.tsv"
    qfile.write_text("".join(f"{c}/k{k}\t{m}\t{k}\t{t}\n" for c, m, t, k in qs), encoding="utf-8")

    t = time.perf_counter()
    ours_json = cache / "table_korvel.json"
    subprocess.run([str(exe), f"--docs={docs_file}", f"--queries={qfile}", f"--out={ours_json}",
                    f"--dir={cache / 'table_bm25'}", f"--reps={args.repetitions}", f"--append={args.append}",
                    f"--cold={args.cold}", f"--latency-ms={args.latency_ms}"],
                   check=True)
    ours = json.loads(ours_json.read_text())
    print(f"korvel done in {time.perf_counter() - t:.0f} s", file=sys.stderr)
    t = time.perf_counter()
    tan, _ = fs.run_tantivy(docs, qs, args.repetitions)
    print(f"tantivy done in {time.perf_counter() - t:.0f} s", file=sys.stderr)
    t = time.perf_counter()
    sq = fs.run_sqlite(docs, qs, args.repetitions)
    print(f"sqlite done in {time.perf_counter() - t:.0f} s", file=sys.stderr)
    tan.pop("_overhead", None)
    sq.pop("_overhead", None)

    entries = []
    for case, o in ours["cases"].items():
        e = {"case": case, "queries": len(o["lat_us"]),
             "korvel": {"p50_us": round(fs.pct(o["lat_us"], 50), 1), "p99_us": round(fs.pct(o["lat_us"], 99), 1)}}
        cold = [x for x in o.get("cold_us", []) if x >= 0]
        if cold:
            e["korvel_cold"] = {"queries": len(cold), "p50_us": round(fs.pct(cold, 50), 1),
                                "p99_us": round(fs.pct(cold, 99), 1)}
        for name, peer in (("tantivy", tan), ("sqlite_fts5", sq)):
            p = peer.get(case)
            if not p:
                e[name] = None
                continue
            p50 = fs.pct(p["lat_us"], 50)
            ours_p50 = e["korvel"]["p50_us"]
            e[name] = {"p50_us": round(p50, 1), "p99_us": round(fs.pct(p["lat_us"], 99), 1),
                       "ratio_p50": round(p50 / ours_p50, 2) if ours_p50 > 0 else None,
                       "recall10_of_korvel": fs.recall10(o["hits"], p["hits"]) if len(p["hits"]) == len(o["hits"]) else None}
        entries.append(e)
    doc = {"benchmark": "table_bm25", "date": dt.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"),
           "machine": f"{os.cpu_count()} CPUs visible", "documents": len(docs), "superfiles": ours["superfiles"],
           "append_rows": args.append, "korvel_build_s": round(ours["build_s"], 1), "repetitions": args.repetitions,
           "cold": f"first {args.cold} queries per case on a freshly opened table, empty disk cache, "
                   f"{args.latency_ms} ms added to every storage request",
           "mode": "warm", "ratio": "peer p50 / korvel p50 (above 1: korvel faster)",
           "load_average": round(os.getloadavg()[0], 1), "cases": entries}
    write_json(HERE / "results" / "table_bm25.json", doc, indent=1)
    for e in entries:
        print(e["case"], e["korvel"], (e["tantivy"] or {}).get("p50_us"), (e["sqlite_fts5"] or {}).get("p50_us"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
