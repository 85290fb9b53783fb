"""SQL over a table of many superfiles, side by side with DuckDB reading the same superfile
bodies as plain Parquet, in one run: count(*), whole-table aggregates the manifest's
statistics cover, a selective filtered aggregate, a full-scan GROUP BY and a BM25 top 10
joined to a filter (DuckDB ranks with the same BM25 over postings built beforehand from the
same rows). Both sides are held to the same CPUs for each regime of --threads (DuckDB's
`threads` set to it, its Parquet metadata cache on); each case of ours runs in a fresh
worker process whose first run counts the superfiles it opens. Every answer is compared
row by row. Writes bench/results/sql.json and the table in bench/README.md.

Needs the korvel module and duckdb (PyPI) importable:
    python3 bench/run_sql.py [--rows 1000000] [--superfiles 20] [--repetitions 3] [--threads 1,2]
"""
from __future__ import annotations

import argparse
import datetime as dt
import os
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

import pyarrow as pa

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _common import cpu_name, replace_readme_block, write_json  # noqa: E402
from _sqlcheck import compare, rows_of, same_row  # noqa: E402
from _sqlrun import OpenCounter, OursWorker, duckdb_connect, duckdb_run, in_fresh_process, pin_process  # noqa: E402

HERE = Path(__file__).resolve().parent
VOCAB = [f"w{i}" for i in range(5000)]
SCHEMA = pa.schema([("n", pa.int64()), ("cat", pa.int64()), ("price", pa.float64()), ("body", pa.large_utf8())])
TIMEOUT_S = 600.0
# Ours scores in single precision.
SCORE_REL_TOL = 1e-5
K1, B = 1.2, 0.75


def batch(start: int, count: int, rnd: random.Random) -> pa.RecordBatch:
    n = list(range(start, start + count))
    cats = [rnd.randrange(100) for _ in n]
    prices = [rnd.random() * 100 for _ in n]
    # Zipf-like word choice, so common and rare terms both occur.
    bodies = [" ".join(VOCAB[min(int(rnd.paretovariate(1.1)) - 1, len(VOCAB) - 1)] for _ in range(10)) for _ in n]
    return pa.RecordBatch.from_arrays(
        [pa.array(n), pa.array(cats), pa.array(prices), pa.array(bodies, pa.large_utf8())], schema=SCHEMA
    )


def build_table(root: Path, rows: int, superfiles: int) -> float:
    """The table appended as `superfiles` superfiles; gives the seconds it took."""
    import korvel
    rnd = random.Random(11)
    db = korvel.connect(str(root))
    table = db.create_table("t", SCHEMA, korvel.IndexSpec().fts("body"))
    per = rows // superfiles
    t0 = time.perf_counter()
    for s in range(superfiles):
        table.append(batch(s * per, per, rnd))
    return time.perf_counter() - t0


def build_duck_postings(duck) -> None:
    """DuckDB's side of the ranked case, built before any timing as an index would be: one
    row per (document, term) with its frequency, sorted by term so a lookup reads only the
    term's row groups; document lengths with the filter column; document frequencies; the
    collection's size and mean length."""
    duck.execute("""CREATE TABLE postings AS
        SELECT term, n, count(*)::INTEGER AS tf
        FROM (SELECT n, unnest(string_split(body, ' ')) AS term FROM t)
        GROUP BY term, n ORDER BY term, n""")
    duck.execute("CREATE TABLE docs AS SELECT n, len(string_split(body, ' ')) AS dl, cat FROM t")
    duck.execute("CREATE TABLE terms AS SELECT term, count(*) AS df FROM postings GROUP BY term")
    duck.execute("CREATE TABLE coll AS SELECT count(*) AS n_docs, avg(dl) AS avgdl FROM docs")


def duck_bm25_sql(terms: list[str], where: str, limit: str) -> str:
    q = ", ".join(f"('{w}')" for w in terms)
    return f"""WITH q(term) AS (VALUES {q}),
      w AS (SELECT term, ln((c.n_docs - df + 0.5) / (df + 0.5) + 1) AS idf FROM terms JOIN q USING (term), coll c),
      scored AS (
        SELECT p.n, sum(w.idf * p.tf / (p.tf + {K1} * (1 - {B} + {B} * d.dl / c.avgdl))) AS score
        FROM postings p JOIN w USING (term) JOIN docs d USING (n), coll c
        WHERE {where}
        GROUP BY p.n)
    SELECT n, score FROM scored ORDER BY score DESC {limit}"""


def check_ranked(duck, ours: list[tuple], peer: list[tuple], terms: list[str], where: str) -> str | None:
    """Ties on the score make several top 10s right: ours must have the peer's scores in
    order, and each of its rows must pass the filter with the score the peer gives it."""
    if len(ours) != len(peer):
        return f"{len(ours)} rows, expected {len(peer)}"
    for i, (a, b) in enumerate(zip(ours, peer)):
        if not same_row((a[1],), (b[1],), SCORE_REL_TOL):
            return f"score at rank {i}: {a!r}, expected {b!r}"
    ids = ", ".join(str(int(r[0])) for r in ours) or "NULL"
    theirs = dict(duck.execute(duck_bm25_sql(terms, f"({where}) AND p.n IN ({ids})", "")).fetchall())
    for a in ours:
        if int(a[0]) not in theirs:
            return f"row {a!r} holds no query term or fails the filter"
        if not same_row((a[1],), (theirs[int(a[0])],), SCORE_REL_TOL):
            return f"row {a!r}: the peer scores it {theirs[int(a[0])]}"
    return None


def cases(rows: int) -> list[dict]:
    lo = rows // 2
    same = [
        ("count(*)", "SELECT count(*) FROM t", ()),
        # Every superfile is clean: the manifest's statistics answer, no body is read.
        ("covered aggregates", "SELECT count(*), sum(n), min(cat), max(cat), avg(n) FROM t", ()),
        ("selective filtered aggregate",
         f"SELECT count(*), sum(price) FROM t WHERE n BETWEEN {lo} AND {lo + 9999}", ()),
        ("full-scan GROUP BY", "SELECT cat, count(*), avg(price) FROM t GROUP BY cat ORDER BY cat", (0,)),
    ]
    out = [{"case": c, "ours_sql": sql, "duckdb_sql": sql, "order": o} for c, sql, o in same]
    terms, where = ["w40", "w41"], "d.cat < 50"
    out.append({
        "case": "BM25 top 10 joined to a filter",
        "ours_sql": f"SELECT n, score FROM bm25_search('t', 'body', '{' '.join(terms)}', 10) WHERE cat < 50 "
                    "ORDER BY score DESC",
        "duckdb_sql": duck_bm25_sql(terms, where, "LIMIT 10"),
        "ranked": (terms, where),
    })
    return out


def timed_peer(duck, sql: str, reps: int):
    first = duckdb_run(duck, sql, TIMEOUT_S)
    runs = [duckdb_run(duck, sql, TIMEOUT_S) for _ in range(reps)]
    if first[0] != "ok" or any(r[0] != "ok" for r in runs):
        raise SystemExit(f"duckdb: {sql}: {first[2] if first[0] != 'ok' else 'a run failed'}")
    return statistics.median(r[1] for r in runs), first[2]


def timed_ours(root: Path, sql: str, reps: int, counter: OpenCounter):
    worker = OursWorker(str(root))
    try:
        counter.drain()
        first = worker.run(sql, TIMEOUT_S)
        opened = len(counter.drain())
        runs = [worker.run(sql, TIMEOUT_S) for _ in range(reps)] if first[0] == "ok" else []
    finally:
        worker.close()
    if first[0] != "ok" or any(r[0] != "ok" for r in runs):
        raise SystemExit(f"ours: {sql}: {first[2] if first[0] != 'ok' else 'a run failed'}")
    return statistics.median(r[1] for r in runs), first[2], opened


def run_case(c: dict, threads: int, ctx: dict, reps: int) -> dict:
    duck_ms, duck_out = timed_peer(ctx["duck"], c["duckdb_sql"], reps)
    ours_ms, ours_out, opened = timed_ours(ctx["root"], c["ours_sql"], reps, ctx["counter"])
    ours_rows, duck_rows = rows_of(ours_out), rows_of(duck_out)
    if "ranked" in c:
        diff = check_ranked(ctx["duck"], ours_rows, duck_rows, *c["ranked"])
    else:
        diff = compare(ours_rows, duck_rows, c["order"])
    if diff:
        raise SystemExit(f"{c['case']}: answers differ: {diff}")
    print(f"{c['case']} ({threads} CPU): ours {ours_ms:.1f} ms, duckdb {duck_ms:.1f} ms, "
          f"superfiles opened {opened}", file=sys.stderr)
    return {"case": c["case"], "threads": threads, "ours_sql": c["ours_sql"], "duckdb_sql": c["duckdb_sql"],
            "rows": len(ours_rows), "ours_ms": round(ours_ms, 3), "duckdb_ms": round(duck_ms, 3),
            "ratio_ours_over_duckdb": round(ours_ms / duck_ms, 2), "superfiles_opened": opened,
            "load_average": round(os.getloadavg()[0], 1)}


def readme_table(doc: dict) -> str:
    lines = [f"Latest run: {doc['date']}, {doc['cpu']}, {doc['rows']:,} rows in {doc['superfiles']} superfiles; "
             f"median of {doc['repetitions']} warm runs per side, both from Python; DuckDB {doc['duckdb']} with "
             "`threads` = our CPUs and its Parquet metadata cache on; every answer checked row by row; "
             f"load average {doc['load_average']} at the end."]
    for threads in doc["threads"]:
        cpus = doc["cpus"][str(threads)]
        lines += ["", f"{threads} CPU{'s' if threads > 1 else ''} each (held to CPUs {cpus}):", "",
                  "| case | ours (ms) | DuckDB (ms) | ours / DuckDB | superfiles opened |",
                  "|---|---:|---:|---:|---:|"]
        for r in doc["cases"]:
            if r["threads"] == threads:
                lines.append(f"| {r['case']} | {r['ours_ms']:.1f} | {r['duckdb_ms']:.1f} | "
                             f"{r['ratio_ours_over_duckdb']} | {r['superfiles_opened']} / {doc['superfiles']} |")
    return "\n".join(lines)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--superfiles", type=int, default=20)
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--threads", default="1,2", help="CPU counts, one regime each (both sides alike)")
    ap.add_argument("--out", type=Path, default=HERE / "results" / "sql.json")
    args = ap.parse_args()
    regimes = [int(t) for t in args.threads.split(",")]
    allowed = sorted(os.sched_getaffinity(0))
    if max(regimes) > len(allowed):
        raise SystemExit(f"--threads: only {len(allowed)} CPUs allowed")
    import duckdb

    results, cpus = [], {}
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "cat"
        load_s = in_fresh_process(build_table, root, args.rows, args.superfiles)
        files = sorted(str(p) for p in root.rglob("*.sf.parquet"))
        counter = OpenCounter(sorted({Path(f).parent for f in files}))
        duck = duckdb_connect(max(regimes))
        duck.execute(f"CREATE VIEW t AS SELECT * FROM read_parquet({files!r})")
        build_duck_postings(duck)
        ctx = {"duck": duck, "root": root, "counter": counter}
        for threads in regimes:
            # Workers started from here inherit the CPUs; DuckDB runs in this process.
            cpus[str(threads)] = allowed[:threads]
            pin_process(allowed[:threads])
            duck.execute(f"SET threads = {threads}")
            results += [run_case(c, threads, ctx, args.repetitions) for c in cases(args.rows)]
        pin_process(allowed)
        counter.close()

    doc = {
        "benchmark": "sql",
        "date": dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "rows": args.rows,
        "superfiles": args.superfiles,
        "load_seconds": round(load_s, 2),
        "repetitions": args.repetitions,
        "cpu": cpu_name(),
        "threads": regimes,
        "cpus": cpus,
        "duckdb": duckdb.__version__,
        "duckdb_settings": {"threads": "as the regime's CPUs", "parquet_metadata_cache": True},
        "load_average": round(os.getloadavg()[0], 1),
        "cases": results,
    }
    write_json(args.out, doc)
    if args.out == HERE / "results" / "sql.json":
        replace_readme_block(HERE / "README.md", "<!-- sql:begin -->", "<!-- sql:end -->", readme_table(doc))


if __name__ == "__main__":
    main()
