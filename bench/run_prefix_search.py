"""Broad prefix searches under a connection memory budget: `bm25_search_prefix` for prefixes
that expand to thousands of terms, timed with the peak resident memory of the process.

Tables (built once into the cache directory, default ~/.cache/korvel-bench/prefix):
  one_word   200,000 one-word documents "w0" ... "w199999" in 20 superfiles
  sql_rows   the rows of the SQL benchmark (bench/run_sql.py: ten Zipf-chosen words of
             "w0" ... "w4999" per row), 200,000 rows in 20 superfiles
  wide_vocab a stand-in for real text's long tail: ten words per row, Zipf-chosen
             (Pareto 0.8) from "w0" ... "w499999", 200,000 rows appended at once

Each case runs in a fresh process held to --cpus, connected with
connection_memory_budget_bytes = --budget-mib; the table is opened by a query that
matches nothing first, then the prefix query is timed once (first call, data warm in
the page cache). Peak memory is the process's VmHWM after the query and its rise over
the value before it. A refusal by the budget (ConnectionMemoryBudgetError) is recorded
as such. Results go under runs[--label] of bench/results/prefix_search.json, and the
table of every label into bench/README.md:

    python3 bench/run_prefix_search.py --label after [--cpus 0,1] [--budget-mib 256]
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _common import cpu_name, replace_readme_block, run_conditions, write_json  # noqa: E402

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results" / "prefix_search.json"
CASES = [("one_word", "w"), ("sql_rows", "w1"), ("sql_rows", "w"), ("wide_vocab", "w1"), ("wide_vocab", "w")]

CHILD = r"""
import json, sys, time
import korvel

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024

path, table, budget, prefix = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
db = korvel.connect(path, connection_memory_budget_bytes=budget)
db.query_sql(f"SELECT * FROM bm25_search_prefix('{table}', 'body', 'zzz', 1)")
before = status("VmHWM:")
out = {"refused": None, "hits": 0}
t0 = time.perf_counter()
try:
    out["hits"] = db.query_sql(f"SELECT * FROM bm25_search_prefix('{table}', 'body', '{prefix}', 10)").num_rows
except korvel.ConnectionMemoryBudgetError as e:
    out["refused"] = str(e)
out["seconds"] = time.perf_counter() - t0
out["peak_mib"] = status("VmHWM:") / 2**20
out["rise_mib"] = (status("VmHWM:") - before) / 2**20
print(json.dumps(out))
"""


def build_one_word(root: Path, rows: int, superfiles: int) -> None:
    import korvel
    import pyarrow as pa
    schema = pa.schema([("k", pa.int64()), ("body", pa.string())])
    t = korvel.connect(str(root)).create_table("one_word", schema, korvel.IndexSpec().fts("body"))
    per = rows // superfiles
    for s in range(superfiles):
        ks = list(range(s * per, (s + 1) * per))
        t.append(pa.table({"k": ks, "body": [f"w{k}" for k in ks]}, schema=schema))


def build_sql_rows(root: Path, rows: int, superfiles: int, name: str) -> None:
    import random
    import korvel
    from run_sql import SCHEMA, batch
    rnd = random.Random(11)
    t = korvel.connect(str(root)).create_table(name, SCHEMA, korvel.IndexSpec().fts("body"))
    per = rows // superfiles
    for s in range(superfiles):
        t.append(batch(s * per, per, rnd))


def build_wide_vocab(root: Path, rows: int) -> None:
    import random
    import korvel
    import pyarrow as pa
    rnd = random.Random(13)
    schema = pa.schema([("k", pa.int64()), ("body", pa.string())])
    t = korvel.connect(str(root)).create_table("wide_vocab", schema, korvel.IndexSpec().fts("body"))
    bodies = [" ".join(f"w{min(int(rnd.paretovariate(0.8)) - 1, 499_999)}" for _ in range(10)) for _ in range(rows)]
    t.append(pa.table({"k": list(range(rows)), "body": bodies}, schema=schema))


def ensure_tables(cache: Path, rows: int, superfiles: int) -> Path:
    root = cache / f"catalog-{rows}-{superfiles}"
    root.mkdir(parents=True, exist_ok=True)
    steps = [("one_word", lambda: build_one_word(root, rows, superfiles)),
             ("sql_rows", lambda: build_sql_rows(root, rows, superfiles, "sql_rows")),
             ("wide_vocab", lambda: build_wide_vocab(root, rows))]
    for name, build in steps:
        done = root / f"{name}.built"
        if not done.is_file():
            build()
            done.write_text("")
    return root


def run_case(root: Path, table: str, prefix: str, budget: int) -> dict:
    r = subprocess.run([sys.executable, "-c", CHILD, str(root), table, str(budget), prefix], capture_output=True,
                       text=True, timeout=1800)
    if r.returncode != 0:
        return {"table": table, "prefix": prefix, "failed": f"exit {r.returncode}: {r.stderr.strip()[-300:]}"}
    return {"table": table, "prefix": prefix, **json.loads(r.stdout.strip().splitlines()[-1])}


def readme_table(doc: dict) -> str:
    lines = [f"Budget {doc['budget_mib']} MiB per connection, {doc['rows']:,} rows in {doc['superfiles']} superfiles "
             "per table (`wide_vocab`: one append), k = 10, one query per fresh process.", "",
             "| run | date | CPUs | table | prefix | seconds | peak RSS (MiB) | rise during the query (MiB) | outcome |",
             "|---|---|---:|---|---|---:|---:|---:|---|"]
    for label, run in doc["runs"].items():
        for c in run["cases"]:
            if "failed" in c:
                lines.append(f"| {label} | {run['date']} | {run['cpu_count']} | {c['table']} | `{c['prefix']}` "
                             f"| – | – | – | {c['failed'][:60]} |")
                continue
            outcome = "refused by the budget" if c["refused"] else f"{c['hits']} hits"
            lines.append(f"| {label} | {run['date']} | {run['cpu_count']} | {c['table']} | `{c['prefix']}` | "
                         f"{c['seconds']:.2f} | {c['peak_mib']:,.0f} | {c['rise_mib']:,.0f} | {outcome} |")
    return "\n".join(lines)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--label", default="latest")
    ap.add_argument("--cpus", default="0,1", help="CPUs the cases are held to ('' keeps the inherited set)")
    ap.add_argument("--budget-mib", type=int, default=256)
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--superfiles", type=int, default=20)
    ap.add_argument("--cache", type=Path,
                    default=Path(os.environ.get("KORVEL_BENCH_CACHE", Path.home() / ".cache/korvel-bench")) / "prefix")
    args = ap.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    root = ensure_tables(args.cache, args.rows, args.superfiles)
    cases = []
    for table, prefix in CASES:
        c = run_case(root, table, prefix, args.budget_mib << 20)
        print(json.dumps(c), file=sys.stderr)
        cases.append(c)
    doc = json.loads(RESULTS.read_text()) if RESULTS.is_file() else {}
    doc.update({"rows": args.rows, "superfiles": args.superfiles, "budget_mib": args.budget_mib})
    doc.setdefault("runs", {})[args.label] = {**run_conditions(), "cases": cases}
    write_json(RESULTS, doc)
    replace_readme_block(HERE / "README.md", "<!-- prefix_search:begin -->", "<!-- prefix_search:end -->",
                         readme_table(doc))


if __name__ == "__main__":
    main()
