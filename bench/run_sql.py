"""SQL over a table of many superfiles, side by side with DuckDB reading the same superfile
bodies as plain Parquet, in one run: count(*), whole-table aggregates the manifest's
statistics cover, a selective filtered aggregate, a full-scan
GROUP BY and a BM25 search joined to a filter. Writes bench/results/sql.json and the table
in bench/README.md.

Needs the korvel module and duckdb (PyPI) importable:
    python3 bench/run_sql.py [--rows 1000000] [--superfiles 20] [--repetitions 3]
"""
from __future__ import annotations

import argparse
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

import pyarrow as pa

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _common import cpu_name, replace_readme_block, write_json  # noqa: E402

import korvel  # noqa: E402

HERE = Path(__file__).resolve().parent
VOCAB = [f"w{i}" for i in range(5000)]
SCHEMA = pa.schema([("n", pa.int64()), ("cat", pa.int64()), ("price", pa.float64()), ("body", pa.large_utf8())])


def batch(start: int, count: int, rnd: random.Random) -> pa.RecordBatch:
    n = list(range(start, start + count))
    cats = [rnd.randrange(100) for _ in n]
    prices = [rnd.random() * 100 for _ in n]
    # Zipf-like word choice, so common and rare terms both occur.
    bodies = [" ".join(VOCAB[min(int(rnd.paretovariate(1.1)) - 1, len(VOCAB) - 1)] for _ in range(10)) for _ in n]
    return pa.RecordBatch.from_arrays(
        [pa.array(n), pa.array(cats), pa.array(prices), pa.array(bodies, pa.large_utf8())], schema=SCHEMA
    )


def timed(fn, reps: int) -> tuple[float, object]:
    fn()  # warm
    times = []
    out = None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--superfiles", type=int, default=20)
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--out", type=Path, default=HERE / "results" / "sql.json")
    args = ap.parse_args()
    import duckdb

    rnd = random.Random(11)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "cat"
        db = korvel.connect(str(root))
        table = db.create_table("t", SCHEMA, korvel.IndexSpec().fts("body"))
        per = args.rows // args.superfiles
        t0 = time.perf_counter()
        for s in range(args.superfiles):
            table.append(batch(s * per, per, rnd))
        load_s = time.perf_counter() - t0
        files = sorted(str(p) for p in root.rglob("*.sf.parquet"))
        duck = duckdb.connect()
        duck.execute(f"CREATE VIEW t AS SELECT * FROM read_parquet({files!r})")

        lo = args.rows // 2
        cases = [
            ("count(*)", "SELECT count(*) FROM t", "SELECT count(*) FROM t"),
            (
                # Every superfile is clean: the manifest's statistics answer, no body is read.
                "covered aggregates",
                "SELECT count(*), sum(n), min(cat), max(cat), avg(n) FROM t",
                "SELECT count(*), sum(n), min(cat), max(cat), avg(n) FROM t",
            ),
            (
                "selective filtered aggregate",
                f"SELECT count(*), sum(price) FROM t WHERE n BETWEEN {lo} AND {lo + 9999}",
                f"SELECT count(*), sum(price) FROM t WHERE n BETWEEN {lo} AND {lo + 9999}",
            ),
            (
                "full-scan GROUP BY",
                "SELECT cat, count(*), avg(price) FROM t GROUP BY cat ORDER BY cat",
                "SELECT cat, count(*), avg(price) FROM t GROUP BY cat ORDER BY cat",
            ),
            (
                # DuckDB has no ranking here without a downloaded extension: its side is the
                # same filter over the rows that hold the term, which is the work a ranking
                # needs at least.
                "BM25 top 10 joined to a filter (peer: term filter)",
                "SELECT _id, score FROM bm25_search('t', 'body', 'w40 w41', 10) WHERE cat < 50",
                "SELECT n FROM t WHERE (body LIKE '% w40 %' OR body LIKE '% w41 %') AND cat < 50 LIMIT 10",
            ),
        ]
        results = []
        for name, ours_sql, duck_sql in cases:
            ours_s, ours_out = timed(lambda: db.query_sql(ours_sql), args.repetitions)
            duck_s, duck_out = timed(lambda: duck.execute(duck_sql).fetchall(), args.repetitions)
            if not name.startswith("BM25"):
                ours_rows = [tuple(r.values()) for r in ours_out.to_pylist()]
                assert len(ours_rows) == len(duck_out), name
                assert ours_rows[0][0] == duck_out[0][0], (name, ours_rows[0], duck_out[0])
                if name == "covered aggregates":
                    assert ours_rows[0] == tuple(duck_out[0]), (ours_rows[0], duck_out[0])
            results.append(
                {
                    "case": name,
                    "ours_sql": ours_sql,
                    "duckdb_sql": duck_sql,
                    "ours_ms": round(ours_s * 1e3, 3),
                    "duckdb_ms": round(duck_s * 1e3, 3),
                    "ratio_ours_over_duckdb": round(ours_s / duck_s, 2),
                }
            )
            print(f"{name}: ours {ours_s * 1e3:.1f} ms, duckdb {duck_s * 1e3:.1f} ms", file=sys.stderr)

    doc = {
        "benchmark": "sql",
        "rows": args.rows,
        "superfiles": args.superfiles,
        "load_seconds": round(load_s, 2),
        "repetitions": args.repetitions,
        "cpu": cpu_name(),
        "duckdb": duckdb.__version__,
        "cases": results,
    }
    write_json(args.out, doc)
    lines = [
        f"{args.rows:,} rows in {args.superfiles} superfiles; median of {args.repetitions} warm runs.",
        "",
        "| case | ours (ms) | DuckDB (ms) | ours / DuckDB |",
        "|---|---:|---:|---:|",
    ]
    for r in results:
        lines.append(f"| {r['case']} | {r['ours_ms']:.1f} | {r['duckdb_ms']:.1f} | {r['ratio_ours_over_duckdb']} |")
    replace_readme_block(HERE / "README.md", "<!-- sql:begin -->", "<!-- sql:end -->", "\n".join(lines))


if __name__ == "__main__":
    main()
