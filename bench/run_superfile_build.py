#!/usr/bin/env python3
"""Superfile build throughput, ours against pyarrow writing plain Parquet, same rows, same run.

The table: a Decimal128(38, 0) id column (0, 1, 2, ...) and one LargeUtf8 text column
holding one corpus paragraph per row (bench/corpus.py). Ours is the C++ program
bench_superfile_build: the superfile builder with the text column stored and full-text
indexed (English stopwords and stems), finished into a file (Parquet body with page
index, zstd 3, 65,536 rows per row group; full-text region; packed stable ids; footer).
The peer is pyarrow's `pq.write_table` of the same rows with the same Parquet settings
(zstd 3, 65,536 rows per row group, page index) and no index: the cost of the Parquet
body alone, the floor of any superfile build.

Throughput is rows/s and MB/s of input (text bytes + 16 bytes per id). Figures are the
median of --repetitions runs per side. Writes bench/results/superfile_build.json and the
table in bench/README.md.

  python3 bench/run_superfile_build.py --build-dir build-bench [--repetitions 3] [--max-docs N]
"""
from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from corpus import default_cache  # noqa: E402
from run_fts_index_build import cpu_name, load_corpus  # noqa: E402

README_BEGIN = "<!-- superfile_build:begin -->"
README_END = "<!-- superfile_build:end -->"
ROWS_PER_GROUP = 65536


def ours(binary: Path, corpus: Path, reps: int, max_docs: int | None, scratch: str | None) -> list[dict]:
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as tmp:
        out = tmp.name
    cmd = [str(binary), f"--corpus={corpus}", f"--benchmark_repetitions={reps}",
           f"--benchmark_out={out}", "--benchmark_out_format=json",
           "--benchmark_report_aggregates_only=false"]
    if max_docs is not None:
        cmd.append(f"--max-docs={max_docs}")
    if scratch:
        cmd.append(f"--scratch={scratch}")
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    data = json.loads(Path(out).read_text())
    os.unlink(out)
    runs = []
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            raise SystemExit(f"ours: {b['name']}: {b.get('error_message')}")
        if b.get("run_type") != "iteration":
            continue
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        runs.append({"seconds": b["real_time"] * unit, "file_MB": b["file_MB"], "fts_MB": b["fts_MB"],
                     "rows": int(b["rows"]), "input_MB": b["input_MB"]})
    return runs


def pyarrow_runs(docs: list[str], reps: int, scratch: str | None) -> list[dict]:
    import pyarrow as pa
    import pyarrow.parquet as pq

    schema = pa.schema([pa.field("_id", pa.decimal128(38, 0), nullable=False),
                        pa.field("body", pa.large_string())])
    ids = pa.array(range(len(docs)), pa.int64()).cast(pa.decimal128(38, 0))
    table = pa.Table.from_arrays([ids, pa.array(docs, pa.large_string())], schema=schema)
    # The same batching as ours: 65,536-row batches.
    table = pa.Table.from_batches(table.to_batches(max_chunksize=ROWS_PER_GROUP), schema=schema)
    runs = []
    with tempfile.TemporaryDirectory(prefix="korvel-bench-", dir=scratch) as d:
        path = os.path.join(d, "plain.parquet")
        for _ in range(reps):
            t0 = time.perf_counter()
            pq.write_table(table, path, compression="zstd", compression_level=3,
                           row_group_size=ROWS_PER_GROUP, write_page_index=True, store_schema=True)
            seconds = time.perf_counter() - t0
            runs.append({"seconds": seconds, "file_MB": os.path.getsize(path) / 1e6})
    return runs


def summarize(runs: list[dict], rows: int, input_bytes: int) -> dict:
    secs = statistics.median(r["seconds"] for r in runs)
    out = {"seconds": secs, "rows_per_s": rows / secs, "MB_per_s": input_bytes / 1e6 / secs,
           "file_MB": statistics.median(r["file_MB"] for r in runs),
           "runs_seconds": [r["seconds"] for r in runs]}
    if "fts_MB" in runs[0]:
        out["fts_region_MB"] = statistics.median(r["fts_MB"] for r in runs)
    return out


def fmt_rate(x: float) -> str:
    return f"{x:,.0f}" if x >= 100 else f"{x:.2f}"


def write_readme(readme: Path, result: dict) -> None:
    lines = [
        README_BEGIN,
        f"Latest run: {result['date']}, {result['machine']['cpu']} ({result['machine']['cpus']} CPUs"
        f" visible), {result['rows']:,} rows / {result['input_MB']:.1f} MB of input, median of "
        f"{result['repetitions']} runs per side.",
        "",
        "| case | korvel rows/s | korvel MB/s | pyarrow Parquet rows/s | pyarrow Parquet MB/s "
        "| korvel / pyarrow | korvel file MB (full-text region) | pyarrow file MB |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for e in result["cases"]:
        o, p = e["ours"], e["peers"]["pyarrow_parquet"]
        lines.append(
            f"| {e['case']} | {fmt_rate(o['rows_per_s'])} | {o['MB_per_s']:.2f} | "
            f"{fmt_rate(p['rows_per_s'])} | {p['MB_per_s']:.2f} | {e['ratio']['pyarrow_parquet']:.2f} | "
            f"{o['file_MB']:.1f} ({o['fts_region_MB']:.1f}) | {p['file_MB']:.1f} |")
    lines.append(README_END)
    block = "\n".join(lines)
    text = readme.read_text() if readme.is_file() else ""
    if README_BEGIN in text and README_END in text:
        head, rest = text.split(README_BEGIN, 1)
        _, tail = rest.split(README_END, 1)
        text = head + block + tail
    else:
        text = text.rstrip() + "\n\n" + block + "\n"
    readme.write_text(text)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", type=Path, default=HERE.parent / "build-bench")
    ap.add_argument("--corpus", type=Path, default=default_cache() / "paragraphs.txt")
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--max-docs", type=int, default=None)
    ap.add_argument("--scratch", default=None, help="directory for the written files and scratch files")
    ap.add_argument("--results", type=Path, default=HERE / "results" / "superfile_build.json")
    ap.add_argument("--readme", type=Path, default=HERE / "README.md")
    args = ap.parse_args()

    if not args.corpus.is_file():
        print(f"run_superfile_build: no corpus at {args.corpus} (run bench/corpus.py)", file=sys.stderr)
        return 2
    binary = args.build_dir / "bench" / "bench_superfile_build"
    if not binary.is_file():
        print(f"run_superfile_build: {binary} not built (cmake -DKORVEL_BUILD_BENCH=ON)", file=sys.stderr)
        return 2

    docs = load_corpus(args.corpus, args.max_docs)
    rows = len(docs)
    input_bytes = sum(len(d.encode("utf-8")) for d in docs) + 16 * rows

    print(f"ours: {binary.name} on {rows:,} rows ...", file=sys.stderr)
    our_runs = ours(binary, args.corpus, args.repetitions, args.max_docs, args.scratch)
    if our_runs[0]["rows"] != rows:
        raise SystemExit(f"ours built {our_runs[0]['rows']} rows, the driver counted {rows}")
    print("pyarrow: write_table ...", file=sys.stderr)
    peer_runs = pyarrow_runs(docs, args.repetitions, args.scratch)

    import pyarrow

    o = summarize(our_runs, rows, input_bytes)
    p = summarize(peer_runs, rows, input_bytes)
    case = {
        "case": "fts",
        "description": "id + one stored, full-text indexed text column; no vector column",
        "unit": "rows/s",
        "ours": o,
        "peers": {"pyarrow_parquet": p},
        "ratio": {"pyarrow_parquet": o["rows_per_s"] / p["rows_per_s"]},
    }
    print(f"  fts: korvel {o['rows_per_s']:,.0f} rows/s {o['MB_per_s']:.2f} MB/s | pyarrow "
          f"{p['rows_per_s']:,.0f} rows/s {p['MB_per_s']:.2f} MB/s | ratio "
          f"{case['ratio']['pyarrow_parquet']:.2f}", file=sys.stderr)
    result = {
        "benchmark": "superfile_build",
        "date": dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": {"cpu": cpu_name(), "cpus": os.cpu_count(), "python": platform.python_version()},
        "corpus": str(args.corpus),
        "rows": rows,
        "input_MB": input_bytes / 1e6,
        "repetitions": args.repetitions,
        "parquet": "zstd level 3, 65,536 rows per row group, page index, Arrow schema stored",
        "peers": {"pyarrow_parquet": pyarrow.__version__},
        "cases": [case],
    }
    args.results.parent.mkdir(parents=True, exist_ok=True)
    args.results.write_text(json.dumps(result, indent=2) + "\n")
    write_readme(args.readme, result)
    print(f"wrote {args.results} and {args.readme}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
