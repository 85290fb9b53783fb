#!/usr/bin/env python3
"""Ingest throughput through the table API, against plain Parquet and tantivy, same run.

Ours is bench_ingest: a table on a local directory with a full-text index on its text
column ("fts"), or also a 768-d vector column ("fts_vec768"), receives the first --rows
paragraphs of the corpus as appends of --batch rows, each append committed. Peers, each
in its own process: pyarrow writing the same batches as one Parquet file with zstd (at
pyarrow's default level, 1, the target's figure; and at level 3, the level our bodies are
written at), and tantivy indexing the same text (one writer thread per the
fts_index_build benchmark's settings, default tokenizer; no vectors). The target: an append with indexes within 3x
the time of the plain Parquet write. Vectors on both sides are synthetic Gaussian
mixtures of the same shape (generated before timing).

Writes bench/results/ingest.json and the table in bench/README.md.

  python3 bench/run_ingest.py --build-dir build-bench [--repetitions 3] [--rows 100000]
"""
from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from _common import cpu_name, fmt_rate, load_corpus, missing_inputs, replace_readme_block, run_benchmark, write_json  # noqa: E402
from corpus import default_cache  # noqa: E402

CASES = ["fts", "fts_vec768"]
DIM = 768
README_BEGIN = "<!-- ingest:begin -->"
README_END = "<!-- ingest:end -->"
# Parquet peers by zstd level: pyarrow's default (level 1; the target's figure) and the
# level 3 our superfile bodies are written at.
PARQUET_LEVELS = {"parquet": None, "parquet_zstd3": 3}
PEERS = [*PARQUET_LEVELS, "tantivy"]


def batches(docs: list[str], batch: int, vectors: bool):
    import numpy as np
    import pyarrow as pa

    rng = np.random.default_rng(42)
    centers = rng.normal(0, 4, size=(64, DIM)).astype(np.float32)
    out = []
    for s in range(0, len(docs), batch):
        text = pa.array(docs[s:s + batch], type=pa.large_utf8())
        cols, names = [text], ["body"]
        if vectors:
            n = len(text)
            v = centers[rng.integers(0, 64, n)] + rng.normal(0, 1, size=(n, DIM)).astype(np.float32)
            cols.append(pa.FixedSizeListArray.from_arrays(pa.array(v.reshape(-1), type=pa.float32()), DIM))
            names.append("emb")
        out.append(pa.record_batch(cols, names=names))
    return out


def peer_once(peer: str, docs: list[str], case: str, batch: int, workdir: Path) -> dict:
    data = batches(docs, batch, case == "fts_vec768")
    target = Path(tempfile.mkdtemp(prefix=f"{peer}-", dir=workdir))
    try:
        t0 = time.perf_counter()
        if peer in PARQUET_LEVELS:
            import pyarrow.parquet as pq

            level = {"compression_level": PARQUET_LEVELS[peer]} if PARQUET_LEVELS[peer] else {}
            with pq.ParquetWriter(target / "t.parquet", data[0].schema, compression="zstd", **level) as w:
                for b in data:
                    w.write_batch(b)
        else:
            import tantivy

            sb = tantivy.SchemaBuilder()
            sb.add_text_field("body", stored=True)
            index = tantivy.Index(sb.build(), path=str(target))
            writer = index.writer(heap_size=256_000_000, num_threads=1)
            for b in data:
                for text in b.column(0).to_pylist():
                    writer.add_document(tantivy.Document(body=text))
                writer.commit()
            writer.wait_merging_threads()
        seconds = time.perf_counter() - t0
        return {"seconds": seconds, "peak_rss_MB": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 / 1e6}
    finally:
        shutil.rmtree(target, ignore_errors=True)


def peer_main(args) -> int:
    docs = load_corpus(args.corpus, args.rows)
    while len(docs) < args.rows:
        docs += docs[: args.rows - len(docs)]
    run = peer_once(args.peer, docs, args.case, args.batch, Path(args.scratch or tempfile.gettempdir()))
    json.dump(run, sys.stdout)
    return 0


def peer(name: str, case: str, args) -> list[dict]:
    cmd = [sys.executable, __file__, f"--peer={name}", f"--case={case}", f"--corpus={args.corpus}",
           f"--rows={args.rows}", f"--batch={args.batch}"] + ([f"--scratch={args.scratch}"] if args.scratch else [])
    return [json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
            for _ in range(args.repetitions)]


def ours(binary: Path, case: str, args) -> list[dict]:
    cmd = [str(binary), f"--corpus={args.corpus}", f"--rows={args.rows}", f"--batch={args.batch}",
           f"--benchmark_filter=ingest/{case}/"] + ([f"--scratch={args.scratch}"] if args.scratch else [])
    return [{"seconds": b["seconds"], "peak_rss_MB": b["peak_rss_MB"], "input_MB": b["input_MB"]}
            for b in run_benchmark(cmd, args.repetitions)]


def summary(runs: list[dict], rows: int, input_mb: float) -> dict:
    secs = statistics.median(r["seconds"] for r in runs)
    return {"seconds": secs, "rows_per_s": rows / secs, "MB_per_s": input_mb / secs,
            "peak_rss_MB": max(r["peak_rss_MB"] for r in runs), "runs_seconds": [r["seconds"] for r in runs]}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", type=Path, default=HERE.parent / "build-bench")
    ap.add_argument("--corpus", type=Path, default=default_cache() / "paragraphs.txt")
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--batch", type=int, default=10000)
    ap.add_argument("--scratch", default=None)
    ap.add_argument("--results", type=Path, default=HERE / "results" / "ingest.json")
    ap.add_argument("--readme", type=Path, default=HERE / "README.md")
    ap.add_argument("--peer", choices=PEERS, help=argparse.SUPPRESS)
    ap.add_argument("--case", choices=CASES, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.peer:
        return peer_main(args)
    binary = args.build_dir / "bench" / "bench_ingest"
    if missing_inputs("run_ingest", args.corpus, binary):
        return 1
    load_start = round(os.getloadavg()[0], 1)
    cases = []
    for case in CASES:
        mine = ours(binary, case, args)
        input_mb = mine[0]["input_MB"]
        entry = {"case": case, "ours": summary(mine, args.rows, input_mb), "peers": {}, "ratio": {}}
        for name in PEERS:
            entry["peers"][name] = summary(peer(name, case, args), args.rows, input_mb)
            entry["ratio"][name] = entry["ours"]["seconds"] / entry["peers"][name]["seconds"]
        entry["target_met"] = entry["ratio"]["parquet"] <= 3.0
        cases.append(entry)
        print(f"{case}: ours {entry['ours']['seconds']:.2f}s, parquet {entry['peers']['parquet']['seconds']:.2f}s, "
              f"parquet zstd 3 {entry['peers']['parquet_zstd3']['seconds']:.2f}s, "
              f"tantivy {entry['peers']['tantivy']['seconds']:.2f}s", file=sys.stderr)
    result = {"benchmark": "ingest", "date": dt.datetime.now(dt.timezone.utc).isoformat(timespec="seconds"),
              "machine": {"cpu": cpu_name(), "cpus": os.cpu_count()}, "rows": args.rows, "batch_rows": args.batch,
              "repetitions": args.repetitions, "load_average": [load_start, round(os.getloadavg()[0], 1)],
              "cpus_pinned": sorted(os.sched_getaffinity(0)), "cases": cases}
    write_json(args.results, result)
    lines = [f"Latest run: {result['date']}, {result['machine']['cpu']} ({result['machine']['cpus']} CPUs, run on "
             f"{len(result['cpus_pinned'])}), load average {result['load_average'][0]} at the start and "
             f"{result['load_average'][1]} at the end, "
             f"{args.rows:,} rows in appends of {args.batch:,}, median of {args.repetitions} runs per side.",
             "",
             "| case | korvel rows/s | korvel MB/s | korvel peak MB | parquet (zstd) rows/s | parquet (zstd 3) rows/s "
             "| tantivy rows/s | korvel / parquet | korvel / parquet zstd 3 | target ≤ 3 |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for e in cases:
        o, p, p3, t = e["ours"], e["peers"]["parquet"], e["peers"]["parquet_zstd3"], e["peers"]["tantivy"]
        lines.append(f"| {e['case']} | {fmt_rate(o['rows_per_s'])} | {o['MB_per_s']:.1f} | {o['peak_rss_MB']:.0f} | "
                     f"{fmt_rate(p['rows_per_s'])} | {fmt_rate(p3['rows_per_s'])} | {fmt_rate(t['rows_per_s'])} | "
                     f"{e['ratio']['parquet']:.2f} | {e['ratio']['parquet_zstd3']:.2f} | "
                     f"{'met' if e['target_met'] else 'missed'} |")
    replace_readme_block(args.readme, README_BEGIN, README_END, "\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
