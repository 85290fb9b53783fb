#!/usr/bin/env python3
"""Ingest throughput through the table API, against plain Parquet and tantivy, same run.

Every side runs from Python in its own process, held to the same CPUs (--cpus, or the
CPUs the driver inherits), on the first --rows paragraphs of the corpus handed over in
batches of --batch rows made before the timing:
  ours     korvel.connect(<dir>), create_table with a full-text index on the text, one
           `Table.append` (one commit) per batch
  parquet  pyarrow writing the batches as one Parquet file with zstd, at pyarrow's
           default level (1, the target's figure) and at level 3 (our bodies' level)
  tantivy  one index, the text stored, its default tokenizer, a commit per batch, as many
           writer threads as CPUs (its users' setting)
Cases, with the full-text index alike on both sides:
  fts_freqs      ours without positions; tantivy `index_option="freq"`
  fts_positions  ours `positions=True`; tantivy `index_option="position"`
  fts_vec768     ours as fts_freqs plus a 768-d cosine vector column (synthetic Gaussian
                 mixture); tantivy indexes the text only: it has no vectors, so that ratio
                 is not like for like (the Parquet peers write the vectors too)
The target: an append with indexes within 3x the time of the plain Parquet write.

Writes bench/results/ingest.json (runs at each CPU count kept side by side) and the table
in bench/README.md.

  taskset -c 12 python3 bench/run_ingest.py [--repetitions 3] [--rows 100000]
  taskset -c 13,14 python3 bench/run_ingest.py [--repetitions 3] [--rows 100000]
"""
from __future__ import annotations

import argparse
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
from _common import (fmt_rate, hold_to_cpus, load_corpus, merge_by_cpu_count,  # noqa: E402
                     replace_readme_block, run_conditions, write_json)
from corpus import default_cache  # noqa: E402

# case -> (positions on both sides, vectors on our side)
CASES = {"fts_freqs": (False, False), "fts_positions": (True, False), "fts_vec768": (False, True)}
DIM = 768
README_BEGIN = "<!-- ingest:begin -->"
README_END = "<!-- ingest:end -->"
# Parquet peers by zstd level: pyarrow's default (level 1; the target's figure) and the
# level 3 our superfile bodies are written at.
PARQUET_LEVELS = {"parquet": None, "parquet_zstd3": 3}
SIDES = ["ours", *PARQUET_LEVELS, "tantivy"]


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


def write_ours(data, target: Path, positions: bool, vectors: bool) -> None:
    import korvel
    spec = korvel.IndexSpec().fts("body", positions=positions)
    if vectors:
        spec = spec.vector("emb", DIM, "cosine")
    table = korvel.connect(str(target)).create_table("t", data[0].schema, spec)
    for b in data:
        table.append(b)


def write_parquet(data, target: Path, level: int | None) -> None:
    import pyarrow.parquet as pq
    opts = {"compression_level": level} if level else {}
    with pq.ParquetWriter(target / "t.parquet", data[0].schema, compression="zstd", **opts) as w:
        for b in data:
            w.write_batch(b)


def write_tantivy(data, target: Path, positions: bool) -> None:
    import tantivy
    sb = tantivy.SchemaBuilder()
    sb.add_text_field("body", stored=True, index_option="position" if positions else "freq")
    index = tantivy.Index(sb.build(), path=str(target))
    writer = index.writer(heap_size=256_000_000, num_threads=len(os.sched_getaffinity(0)))
    for b in data:
        for text in b.column(0).to_pylist():
            writer.add_document(tantivy.Document(body=text))
        writer.commit()
    writer.wait_merging_threads()


def side_once(side: str, docs: list[str], case: str, batch: int, workdir: Path) -> dict:
    positions, vectors = CASES[case]
    # The Parquet peers write the vectors too; tantivy has none to take.
    data = batches(docs, batch, vectors and side != "tantivy")
    target = Path(tempfile.mkdtemp(prefix=f"{side}-", dir=workdir))
    try:
        t0 = time.perf_counter()
        if side == "ours":
            write_ours(data, target, positions, vectors)
        elif side in PARQUET_LEVELS:
            write_parquet(data, target, PARQUET_LEVELS[side])
        else:
            write_tantivy(data, target, positions)
        seconds = time.perf_counter() - t0
        input_mb = sum(b.column(0).nbytes for b in batches(docs, batch, False)) / 1e6
        if vectors:
            input_mb += len(docs) * DIM * 4 / 1e6
        return {"seconds": seconds, "input_MB": input_mb,
                "peak_rss_MB": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 / 1e6}
    finally:
        shutil.rmtree(target, ignore_errors=True)


def side_main(args) -> int:
    docs = load_corpus(args.corpus, args.rows)
    while len(docs) < args.rows:
        docs += docs[: args.rows - len(docs)]
    run = side_once(args.side, docs, args.case, args.batch, Path(args.scratch or tempfile.gettempdir()))
    json.dump(run, sys.stdout)
    return 0


def side_runs(name: str, case: str, args) -> list[dict]:
    """`--repetitions` runs of one side, each in a process of its own (same CPUs)."""
    cmd = [sys.executable, __file__, f"--side={name}", f"--case={case}", f"--corpus={args.corpus}",
           f"--rows={args.rows}", f"--batch={args.batch}"] + ([f"--scratch={args.scratch}"] if args.scratch else [])
    return [json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
            for _ in range(args.repetitions)]


def summary(runs: list[dict], rows: int, input_mb: float) -> dict:
    secs = statistics.median(r["seconds"] for r in runs)
    return {"seconds": secs, "rows_per_s": rows / secs, "MB_per_s": input_mb / secs,
            "peak_rss_MB": max(r["peak_rss_MB"] for r in runs), "runs_seconds": [r["seconds"] for r in runs],
            "load_average_1m_end": round(os.getloadavg()[0], 1)}


def run_cases(args) -> list[dict]:
    cases = []
    for case in CASES:
        mine = side_runs("ours", case, args)
        input_mb = mine[0]["input_MB"]
        entry = {"case": case, "positions": CASES[case][0], "ours": summary(mine, args.rows, input_mb),
                 "peers": {}, "ratio": {}}
        for name in SIDES[1:]:
            entry["peers"][name] = summary(side_runs(name, case, args), args.rows, input_mb)
            entry["ratio"][name] = entry["ours"]["seconds"] / entry["peers"][name]["seconds"]
        entry["target_met"] = entry["ratio"]["parquet"] <= 3.0
        # Throughput against tantivy's (above 1: ours faster); text only on its side for
        # the vector case.
        entry["throughput_vs_tantivy"] = entry["peers"]["tantivy"]["seconds"] / entry["ours"]["seconds"]
        entry["tantivy_like_for_like"] = not CASES[case][1]
        cases.append(entry)
        print(f"{case}: ours {entry['ours']['seconds']:.2f}s, parquet {entry['peers']['parquet']['seconds']:.2f}s, "
              f"parquet zstd 3 {entry['peers']['parquet_zstd3']['seconds']:.2f}s, "
              f"tantivy {entry['peers']['tantivy']['seconds']:.2f}s", file=sys.stderr)
    return cases


def readme_block(doc: dict) -> str:
    lines = [f"Rows: {doc['rows']:,} in appends of {doc['batch_rows']:,}, median of {doc['repetitions']} runs "
             "per side, every side from Python in a process of its own; tantivy with as many writer threads as CPUs. "
             "fts_vec768: tantivy indexes the text only (no like peer for the vectors)."]
    for key in sorted(doc["runs"]):
        r = doc["runs"][key]
        m = r["conditions"]
        lines += ["", f"{m['cpu_count']} CPU{'s' if m['cpu_count'] > 1 else ''} for every side (CPUs {m['cpus']}), "
                  f"{m['date']}, {m['cpu']}, load average {m['load_average_1m_start']} at the start and "
                  f"{m['load_average_1m']} at the end:", "",
                  "| case | positions | korvel rows/s | korvel MB/s | korvel peak MB | parquet (zstd) rows/s "
                  "| parquet (zstd 3) rows/s | tantivy rows/s | korvel / tantivy throughput | korvel / parquet time "
                  "| korvel / parquet zstd 3 time | target ≤ 3 |",
                  "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
        for e in r["cases"]:
            o, p, p3, t = e["ours"], e["peers"]["parquet"], e["peers"]["parquet_zstd3"], e["peers"]["tantivy"]
            vs = f"{e['throughput_vs_tantivy']:.2f}" + ("" if e["tantivy_like_for_like"] else " (text only)")
            lines.append(f"| {e['case']} | {'yes' if e['positions'] else 'no'} | {fmt_rate(o['rows_per_s'])} | "
                         f"{o['MB_per_s']:.1f} | {o['peak_rss_MB']:.0f} | {fmt_rate(p['rows_per_s'])} | "
                         f"{fmt_rate(p3['rows_per_s'])} | {fmt_rate(t['rows_per_s'])} | {vs} | "
                         f"{e['ratio']['parquet']:.2f} | {e['ratio']['parquet_zstd3']:.2f} | "
                         f"{'met' if e['target_met'] else 'missed'} |")
    return "\n".join(lines)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corpus", type=Path, default=default_cache() / "paragraphs.txt")
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--batch", type=int, default=10000)
    ap.add_argument("--cpus", default="", help="CPUs every side is held to ('12', '13,14'); '' keeps the inherited set")
    ap.add_argument("--scratch", default=None)
    ap.add_argument("--results", type=Path, default=HERE / "results" / "ingest.json")
    ap.add_argument("--readme", type=Path, default=HERE / "README.md")
    ap.add_argument("--build-dir", type=Path, help=argparse.SUPPRESS)  # accepted: ours no longer runs in C++
    ap.add_argument("--side", choices=SIDES, help=argparse.SUPPRESS)
    ap.add_argument("--case", choices=list(CASES), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.side:
        return side_main(args)
    if not args.corpus.is_file():
        print(f"run_ingest: no corpus at {args.corpus} (run bench/corpus.py)", file=sys.stderr)
        return 1
    hold_to_cpus(args.cpus)
    load_start = round(os.getloadavg()[0], 1)
    cases = run_cases(args)
    run = {"conditions": run_conditions(load_start), "cases": cases}
    doc = merge_by_cpu_count(args.results, f"{run['conditions']['cpu_count']}_cpu", run)
    doc.update(benchmark="ingest", rows=args.rows, batch_rows=args.batch, repetitions=args.repetitions)
    for stale in ("cases", "machine", "load_average", "cpus_pinned", "date"):
        doc.pop(stale, None)  # the layout before runs were kept per CPU count
    write_json(args.results, doc)
    replace_readme_block(args.readme, README_BEGIN, README_END, readme_block(doc))
    return 0


if __name__ == "__main__":
    sys.exit(main())
