#!/usr/bin/env python3
"""Cold queries from Python: every query on a table opened afresh through a new
connection whose storage adds a fixed latency to each request (the storage option
`simulated_latency_ms`) and whose disk cache starts empty. Reports each query's time
and the storage requests it made, with their sequential round trips (the longest chain
of requests each started after the previous one had finished); the open of the table is
not timed and not counted.

Run it as its own process (the drivers do): it writes `korvel.yaml` into a scratch
working directory first, turning the disk cache's background fill off, so nothing keeps
reading after a timed query.

  python3 bench/cold_queries.py --catalog DIR --table NAME --queries FILE.json --out FILE.json
                                [--latency-ms 20] [--cache-dir DIR]

FILE.json: {"kind": "bm25", "column": c, "cases": {case: [[text, mode, k], ...]}} or
{"kind": "vector", "column": c, "cases": {case: [[[f, ...], k], ...]}}.
Output: {"cases": {case: {"cold_us": [...], "round_trips": [...], "requests": [...]}}}
with -1 for a failed query.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

CONFIG = "diagnostics:\n  disable_background_fill: true\n"


def one(korvel, args, n: int, run) -> tuple[float, int, int]:
    cache = Path(args.cache_dir) / f"q{n}"
    db = korvel.connect(args.catalog, storage_options={"simulated_latency_ms": str(args.latency_ms)},
                        cache_dir=str(cache))
    table = db.open_table(args.table)
    db.simulated_storage_counts(reset=True)
    try:
        t0 = time.perf_counter()
        run(table)
        us = (time.perf_counter() - t0) * 1e6
    except Exception as e:  # noqa: BLE001 - reported, the run goes on
        print(f"cold query failed: {e}", file=sys.stderr)
        return -1, -1, -1
    finally:
        counts = db.simulated_storage_counts()
        del table, db
        shutil.rmtree(cache, ignore_errors=True)
    return us, counts["sequential_round_trips"], counts["requests"]


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--catalog", required=True)
    ap.add_argument("--table", required=True)
    ap.add_argument("--queries", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--latency-ms", type=float, default=20)
    ap.add_argument("--cache-dir", default=None)
    args = ap.parse_args()
    wanted = json.loads(Path(args.queries).read_text())
    scratch = Path(tempfile.mkdtemp(prefix="korvel-cold-"))
    (scratch / "korvel.yaml").write_text(CONFIG)
    args.catalog = str(Path(args.catalog).resolve())
    out_path = Path(args.out).resolve()
    args.cache_dir = args.cache_dir or str(scratch / "cache")
    os.chdir(scratch)  # the configuration file is read from the working directory
    import korvel  # noqa: PLC0415 - after the chdir

    col = wanted["column"]
    out, n = {}, 0
    for case, queries in wanted["cases"].items():
        rows = out.setdefault(case, {"cold_us": [], "round_trips": [], "requests": []})
        for q in queries:
            if wanted["kind"] == "bm25":
                text, mode, k = q
                run = lambda t, text=text, mode=mode, k=k: t.bm25_search(col, text, k, mode=mode)  # noqa: E731
            else:
                vec, k = q
                run = lambda t, vec=vec, k=k: t.vector_search(col, vec, k)  # noqa: E731
            us, rt, req = one(korvel, args, n, run)
            n += 1
            rows["cold_us"].append(round(us, 1))
            rows["round_trips"].append(rt)
            rows["requests"].append(req)
    out_path.write_text(json.dumps({"latency_ms_per_request": args.latency_ms, "cases": out}))
    shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
