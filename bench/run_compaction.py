#!/usr/bin/env python3
"""Compaction throughput and memory of `Table.optimize`, against a plain Parquet rewrite.

A table on a local directory with a full-text index on its text column and a vector
column (--dim, synthetic Gaussian mixture) receives --superfiles appends of --rows corpus
paragraphs each. A fresh process then opens the table and runs `optimize` with the
Python defaults (50 superfiles reach the merge floor; 1 GiB targets), which drains the
vectors into the hidden index, merges the superfiles into target-size outputs, and
sweeps. Figures: input MB/s of the merge (the merged superfiles' bytes over the merge
wall time), the optimize process's peak resident memory, and the share of the optimize
time per phase (drain, seal, merge build, upload, commit, the rest), from the engine's
phase timers. The reference in the same run: pyarrow reading the same superfiles' Parquet
bodies and writing them again as one zstd Parquet file (no index work), in its own
process.

Writes bench/results/compaction.json and the table in bench/README.md.

  python3 bench/run_compaction.py [--superfiles 50] [--rows 20000] [--dim 64] [--cpus 0,1]

The optimize and the rewrite run held to the same CPUs (--cpus, or the CPUs inherited);
the table is built before, on the same CPUs.

(The writer spreads one append over its build shards, so the appends are sized to give
superfiles of about --rows rows each; the Parquet body holds the id, `n` and `body`
columns, the vectors live in the superfile's vector region.)
"""
from __future__ import annotations

import argparse
import datetime as dt
import glob
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from _common import hold_to_cpus, load_corpus, replace_readme_block, run_conditions, write_json  # noqa: E402
from corpus import default_cache  # noqa: E402

README_BEGIN = "<!-- compaction:begin -->"
README_END = "<!-- compaction:end -->"


def build(root: str, corpus: Path, superfiles: int, rows: int, dim: int) -> None:
    import numpy as np
    import pyarrow as pa

    import korvel

    docs = load_corpus(corpus, None)
    rng = np.random.default_rng(7)
    centers = rng.normal(0, 4, size=(64, dim)).astype(np.float32)
    schema = pa.schema([("n", pa.int64()), ("body", pa.large_utf8()), ("emb", pa.list_(pa.float32(), dim))])
    db = korvel.connect(root)
    t = db.create_table("docs", schema, korvel.IndexSpec().fts("body").vector("emb", dim, "l2sq"))
    at = 0

    def append(n: int) -> None:
        nonlocal at
        text = [docs[(at + i) % len(docs)] for i in range(n)]
        v = centers[rng.integers(0, 64, n)] + rng.normal(0, 1, size=(n, dim)).astype(np.float32)
        batch = pa.record_batch(
            [pa.array(range(at, at + n), type=pa.int64()), pa.array(text, type=pa.large_utf8()),
             pa.FixedSizeListArray.from_arrays(pa.array(v.reshape(-1), type=pa.float32()), dim)],
            schema=schema)
        t.append(batch)
        at += n

    # The writer spreads one append over several superfiles (one per build shard): size
    # the appends so each superfile holds about `rows` rows.
    append(rows)
    per_append = max(1, len(data_files(root)))
    while len(data_files(root)) < superfiles:
        append(rows * per_append)


def optimize(root: str) -> None:
    import korvel

    t = korvel.connect(root).open_table("docs")
    start = time.perf_counter()
    t.optimize()
    wall = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"wall": wall, "peak_mb": peak}))


def rewrite(files: list[str], out: str) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    start = time.perf_counter()
    tables = [pq.read_table(f) for f in files]
    pq.write_table(pa.concat_tables(tables), out, compression="zstd")
    wall = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"wall": wall, "peak_mb": peak}))


def data_files(root: str) -> list[str]:
    return sorted(f for f in glob.glob(os.path.join(root, "docs*", "data", "*.sf.parquet")))


def field(line: str, name: str) -> float:
    m = re.search(rf"{name}=([0-9.eE+-]+)", line)
    return float(m.group(1)) if m else 0.0


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--superfiles", type=int, default=50)
    ap.add_argument("--rows", type=int, default=20000)
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--corpus", type=Path, default=default_cache() / "paragraphs.txt")
    ap.add_argument("--cpus", default="", help="CPUs every step is held to ('0,1'); '' keeps the inherited set")
    ap.add_argument("--log", type=Path, help="also write the optimize's engine log (phase timers) here")
    ap.add_argument("--table", type=Path,
                    help="keep the built table here and optimize a copy of it (built when missing; the "
                         "arguments that shape it must match): repeated runs skip the ingest")
    ap.add_argument("--no-write", action="store_true", help="print the figures only (no results file or README)")
    ap.add_argument("--role", choices=["build", "optimize", "rewrite"], help=argparse.SUPPRESS)
    ap.add_argument("--root", help=argparse.SUPPRESS)
    ap.add_argument("--files", nargs="*", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.role == "build":
        return build(args.root, args.corpus, args.superfiles, args.rows, args.dim)
    if args.role == "optimize":
        return optimize(args.root)
    if args.role == "rewrite":
        return rewrite(args.files, os.path.join(args.root, "rewritten.parquet"))
    if not args.corpus.is_file():
        raise SystemExit(f"run_compaction: no corpus at {args.corpus} (run bench/corpus.py)")
    hold_to_cpus(args.cpus)
    load_start = round(os.getloadavg()[0], 1)

    work = tempfile.mkdtemp(prefix="korvel-compaction-")
    root = os.path.join(work, "cat")
    me = [sys.executable, str(Path(__file__).resolve())]
    try:
        t0 = time.perf_counter()
        built = str(args.table) if args.table else root
        if not (args.table and args.table.is_dir()):
            subprocess.run(me + ["--role", "build", "--root", built, "--superfiles", str(args.superfiles), "--rows",
                                 str(args.rows), "--dim", str(args.dim), "--corpus", str(args.corpus)], check=True)
        if args.table:
            shutil.copytree(built, root)
        ingest = time.perf_counter() - t0
        inputs = data_files(root)
        input_bytes = sum(os.path.getsize(f) for f in inputs)

        conf = os.path.join(work, "xdg", "korvel")
        os.makedirs(conf)
        Path(conf, "config.yaml").write_text("diagnostics:\n  optimize_phase_timers: true\n")
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "xdg"), SPDLOG_LEVEL="info", NO_COLOR="1")
        run = subprocess.run(me + ["--role", "optimize", "--root", root], check=True, env=env,
                             capture_output=True, text=True)
        # The engine logs to standard output too: the figures are the last JSON line.
        lines = (run.stdout + "\n" + run.stderr).splitlines()
        if args.log:
            args.log.write_text("\n".join(lines) + "\n")
        ours = json.loads([ln for ln in run.stdout.splitlines() if ln.startswith("{")][-1])
        phases = {"drain": 0.0, "seal": 0.0, "merge build": 0.0, "upload": 0.0, "commit": 0.0}
        merged_in = merge_wall = 0.0
        for line in lines:
            if "[optphase] drain" in line:
                phases["drain"] += field(line, "secs")
            elif "[optphase]   merge" in line:
                merge_wall += field(line, "secs")
            elif "compaction merge phases" in line:
                phases["seal"] += field(line, "seal_secs")
                phases["merge build"] += field(line, "merge_secs")
                phases["upload"] += field(line, "upload_secs")
                phases["commit"] += field(line, "commit_secs")
                merged_in += field(line, "input_bytes")
        outputs = sorted(set(data_files(root)) - set(inputs))  # inputs stay until the deferred reclaim
        accounted = sum(phases.values())
        phases["other (router cache, gc, sweeps, planning)"] = max(0.0, ours["wall"] - accounted)
        share = {k: round(100 * v / ours["wall"], 1) for k, v in phases.items()}

        ref = subprocess.run(me + ["--role", "rewrite", "--root", work, "--files", *inputs], check=True,
                             capture_output=True, text=True)
        peer = json.loads(ref.stdout.strip().splitlines()[-1])

        merge_mbs = (merged_in / 1e6) / merge_wall if merge_wall else 0.0
        conditions = run_conditions(load_start)
        doc = {
            "benchmark": "compaction",
            "date": dt.datetime.now(dt.timezone.utc).isoformat(timespec="seconds"),
            "cpu": conditions["cpu"],
            "cpus": conditions["cpus"],
            "cpu_count": conditions["cpu_count"],
            "load_average_1m_start": load_start,
            "load_average_1m_end": conditions["load_average_1m"],
            "superfiles": args.superfiles,
            "rows_per_superfile": args.rows,
            "dim": args.dim,
            "ingest_seconds": round(ingest, 2),
            "input_mb": round(input_bytes / 1e6, 1),
            "superfiles_written": len(outputs),
            "cases": [{
                "case": "optimize_fts_vec",
                "optimize_seconds": round(ours["wall"], 2),
                "merge_seconds": round(merge_wall, 2),
                "merge_input_mb_per_s": round(merge_mbs, 1),
                "optimize_input_mb_per_s": round(input_bytes / 1e6 / ours["wall"], 1),
                "peak_mb": round(ours["peak_mb"]),
                "phase_share_percent": share,
                "parquet_rewrite_seconds": round(peer["wall"], 2),
                "parquet_rewrite_mb_per_s": round(input_bytes / 1e6 / peer["wall"], 1),
                "parquet_rewrite_peak_mb": round(peer["peak_mb"]),
                "ratio_optimize_to_rewrite": round(ours["wall"] / peer["wall"], 2),
                "mb_per_s_ratio_to_rewrite": round(peer["wall"] / ours["wall"], 3),
            }],
        }
        c = doc["cases"][0]
        if args.no_write:
            print(json.dumps(doc, indent=2))
            return
        write_json(HERE / "results" / "compaction.json", doc)
        shares = ", ".join(f"{k} {v} %" for k, v in share.items())
        body = (f"Latest run: {doc['date']}, {doc['cpu']}, CPUs {doc['cpus']} (load average "
                f"{doc['load_average_1m_start']} at the start, {doc['load_average_1m_end']} at the end), "
                f"{args.superfiles} superfiles of "
                f"{args.rows:,} rows (full-text `body`, {args.dim}-d vectors), {doc['input_mb']} MB in, "
                f"{len(outputs)} merged superfiles written.\n\n"
                "| case | optimize s | merge MB/s | optimize MB/s | peak MB | parquet rewrite MB/s | rewrite peak MB "
                "| optimize / rewrite time | optimize MB/s / rewrite MB/s |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n"
                f"| optimize_fts_vec | {c['optimize_seconds']} | {c['merge_input_mb_per_s']} | "
                f"{c['optimize_input_mb_per_s']} | {c['peak_mb']} | {c['parquet_rewrite_mb_per_s']} | "
                f"{c['parquet_rewrite_peak_mb']} | {c['ratio_optimize_to_rewrite']} | {c['mb_per_s_ratio_to_rewrite']} |\n\n"
                f"Share of the optimize time: {shares}.")
        replace_readme_block(HERE / "README.md", README_BEGIN, README_END, body)
        print(json.dumps(doc, indent=2))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
