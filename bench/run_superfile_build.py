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

A second case, "fts+vec768", adds one 768-d float vector per row (synthetic Gaussian
mixture, 64 centres, fixed seed; written once to a raw f32 file that both sides read):
ours builds its vector index (cosine, sq16 rerank codec, the table default) into the
vector region; pyarrow stores the vectors as a fixed_size_list<float32, 768> column.

Throughput is rows/s and MB/s of input (text bytes + 16 bytes per id, + 3,072 bytes per
vector). Figures are the median of --repetitions runs per side. Writes bench/results/superfile_build.json and the
table in bench/README.md.

  python3 bench/run_superfile_build.py --build-dir build-bench [--repetitions 3] [--max-docs N]
"""
from __future__ import annotations

import argparse
import datetime as dt
import os
import platform
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from corpus import default_cache  # noqa: E402
from _common import (  # noqa: E402
    cpu_name,
    fmt_rate,
    load_corpus,
    missing_inputs,
    replace_readme_block,
    run_benchmark,
    write_json,
)

README_BEGIN = "<!-- superfile_build:begin -->"
README_END = "<!-- superfile_build:end -->"
ROWS_PER_GROUP = 65536


DIM = 768


def make_vectors(rows: int, path: str) -> None:
    import numpy as np

    rng = np.random.default_rng(20261217)
    centres = rng.normal(size=(64, DIM)).astype(np.float32)
    with open(path, "wb") as f:
        for at in range(0, rows, 65536):
            n = min(65536, rows - at)
            pick = rng.integers(0, 64, size=n)
            v = centres[pick] + 0.35 * rng.normal(size=(n, DIM)).astype(np.float32)
            f.write(v.astype("<f4").tobytes())


def ours(binary: Path, corpus: Path, reps: int, max_docs: int | None, scratch: str | None,
         vectors: str | None) -> dict[str, list[dict]]:
    cmd = [str(binary), f"--corpus={corpus}"]
    if max_docs is not None:
        cmd.append(f"--max-docs={max_docs}")
    if scratch:
        cmd.append(f"--scratch={scratch}")
    if vectors:
        cmd.append(f"--vectors={vectors}")
    runs: dict[str, list[dict]] = {}
    for b in run_benchmark(cmd, reps):
        case = b["name"].split("/")[1]
        runs.setdefault(case, []).append({"seconds": b["seconds"], "file_MB": b["file_MB"],
                                          "fts_MB": b["fts_MB"], "vec_MB": b.get("vec_MB", 0.0),
                                          "rows": int(b["rows"]), "input_MB": b["input_MB"],
                                          "intake_s": b.get("intake_s"), "finish_s": b.get("finish_s")})
    return runs


def pyarrow_runs(docs: list[str], reps: int, scratch: str | None, vectors: str | None = None) -> list[dict]:
    import pyarrow as pa
    import pyarrow.parquet as pq

    fields = [pa.field("_id", pa.decimal128(38, 0), nullable=False), pa.field("body", pa.large_string())]
    ids = pa.array(range(len(docs)), pa.int64()).cast(pa.decimal128(38, 0))
    arrays = [ids, pa.array(docs, pa.large_string())]
    if vectors:
        import numpy as np

        flat = np.fromfile(vectors, dtype="<f4")
        vtype = pa.list_(pa.float32(), DIM)
        fields.append(pa.field("embedding", vtype))
        arrays.append(pa.FixedSizeListArray.from_arrays(pa.array(flat, pa.float32()), DIM))
    schema = pa.schema(fields)
    table = pa.Table.from_arrays(arrays, schema=schema)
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
    # Ours only: where the time goes (indexing at intake; the finish with its write).
    for key in ("intake_s", "finish_s"):
        if runs[0].get(key) is not None:
            out[key] = statistics.median(r[key] for r in runs)
    if runs[0].get("vec_MB"):
        out["vector_region_MB"] = statistics.median(r["vec_MB"] for r in runs)
    return out


def write_readme(readme: Path, result: dict) -> None:
    lines = [
        f"Latest run: {result['date']}, {result['machine']['cpu']} ({result['machine']['cpus']} CPUs"
        f" visible, run on {len(result.get('cpus_pinned', [])) or result['machine']['cpus']}), load average"
        f" {result['load_average'][0]} at the start and {result['load_average'][1]} at the end, {result['rows']:,}"
        " rows, median of"
        f" {result['repetitions']} runs per side; korvel's intake (indexing) and finish (regions, body, splice and"
        " write) in seconds, medians.",
        "",
        "| case | input MB | korvel rows/s | korvel MB/s | korvel intake s | korvel finish s | pyarrow Parquet rows/s "
        "| pyarrow Parquet MB/s | korvel / pyarrow | korvel file MB (full-text / vector region) | pyarrow file MB |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for e in result["cases"]:
        o, p = e["ours"], e["peers"]["pyarrow_parquet"]
        lines.append(
            f"| {e['case']} | {e['input_MB']:.1f} | {fmt_rate(o['rows_per_s'])} | {o['MB_per_s']:.2f} | "
            f"{o.get('intake_s', float('nan')):.2f} | {o.get('finish_s', float('nan')):.2f} | "
            f"{fmt_rate(p['rows_per_s'])} | {p['MB_per_s']:.2f} | {e['ratio']['pyarrow_parquet']:.2f} | "
            f"{o['file_MB']:.1f} ({o['fts_region_MB']:.1f} / {o.get('vector_region_MB', 0.0):.1f}) | "
            f"{p['file_MB']:.1f} |")
    replace_readme_block(readme, README_BEGIN, README_END, "\n".join(lines))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", type=Path, default=HERE.parent / "build-bench")
    ap.add_argument("--corpus", type=Path, default=default_cache() / "paragraphs.txt")
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--max-docs", type=int, default=None)
    ap.add_argument("--scratch", default=None, help="directory for the written files and scratch files")
    ap.add_argument("--no-vectors", action="store_true", help="skip the fts+vec768 case")
    ap.add_argument("--results", type=Path, default=HERE / "results" / "superfile_build.json")
    ap.add_argument("--readme", type=Path, default=HERE / "README.md")
    args = ap.parse_args()

    binary = args.build_dir / "bench" / "bench_superfile_build"
    if missing_inputs("run_superfile_build", args.corpus, binary):
        return 2

    load_start = round(os.getloadavg()[0], 1)
    docs = load_corpus(args.corpus, args.max_docs)
    rows = len(docs)
    input_bytes = sum(len(d.encode("utf-8")) for d in docs) + 16 * rows

    import pyarrow

    with tempfile.TemporaryDirectory(prefix="korvel-bench-vec-", dir=args.scratch) as vd:
        vec_path = None
        if not args.no_vectors:
            vec_path = os.path.join(vd, "vectors.f32")
            print(f"vectors: {rows:,} x {DIM} ...", file=sys.stderr)
            make_vectors(rows, vec_path)
        print(f"ours: {binary.name} on {rows:,} rows ...", file=sys.stderr)
        our_runs = ours(binary, args.corpus, args.repetitions, args.max_docs, args.scratch, vec_path)
        if our_runs["fts"][0]["rows"] != rows:
            raise SystemExit(f"ours built {our_runs['fts'][0]['rows']} rows, the driver counted {rows}")
        cases = []
        descriptions = {
            "fts": "id + one stored, full-text indexed text column; no vector column",
            "fts+vec768": "id + one stored, full-text indexed text column + one 768-d cosine vector column "
                          "(sq16 rerank codec)",
        }
        for name in ("fts", "fts+vec768"):
            if name not in our_runs:
                continue
            print(f"pyarrow: write_table ({name}) ...", file=sys.stderr)
            with_vec = vec_path if name != "fts" else None
            peer_runs = pyarrow_runs(docs, args.repetitions, args.scratch, with_vec)
            case_bytes = input_bytes + (4 * DIM * rows if with_vec else 0)
            o = summarize(our_runs[name], rows, case_bytes)
            p = summarize(peer_runs, rows, case_bytes)
            case = {
                "case": name,
                "description": descriptions[name],
                "unit": "rows/s",
                "input_MB": case_bytes / 1e6,
                "ours": o,
                "peers": {"pyarrow_parquet": p},
                "ratio": {"pyarrow_parquet": o["rows_per_s"] / p["rows_per_s"]},
            }
            print(f"  {name}: korvel {o['rows_per_s']:,.0f} rows/s {o['MB_per_s']:.2f} MB/s | pyarrow "
                  f"{p['rows_per_s']:,.0f} rows/s {p['MB_per_s']:.2f} MB/s | ratio "
                  f"{case['ratio']['pyarrow_parquet']:.2f}", file=sys.stderr)
            cases.append(case)
    result = {
        "benchmark": "superfile_build",
        "date": dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": {"cpu": cpu_name(), "cpus": os.cpu_count(), "python": platform.python_version()},
        "corpus": str(args.corpus),
        "rows": rows,
        "input_MB": input_bytes / 1e6,
        "repetitions": args.repetitions,
        "load_average": [load_start, round(os.getloadavg()[0], 1)],
        "cpus_pinned": sorted(os.sched_getaffinity(0)),
        "parquet": "zstd level 3, 65,536 rows per row group, page index, Arrow schema stored",
        "peers": {"pyarrow_parquet": pyarrow.__version__},
        "vectors": None if args.no_vectors else f"{DIM}-d Gaussian mixture, 64 centres, seed 20261217",
        "cases": cases,
    }
    write_json(args.results, result)
    write_readme(args.readme, result)
    print(f"wrote {args.results} and {args.readme}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
