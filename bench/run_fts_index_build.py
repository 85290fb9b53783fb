#!/usr/bin/env python3
"""Indexing throughput, ours against tantivy, on the same corpus in the same run.

Both sides index every paragraph of the corpus (bench/corpus.py) as one document with one
text field, on one writer thread, with an English analyzer: lower-casing, the same 33
English stopwords, Snowball English stems. Ours is the C++ program bench_fts_index_build
(the full-text region of one superfile, written to a file); tantivy (PyPI) builds an index
in a temporary directory with its writer on one thread and a 256 MB heap (our builder's
in-memory limit), timed from the first add to the end of commit and of its merges.

Cases:
  freqs       postings with term frequencies  (tantivy index_option "freq")
  positions   postings with positions         (tantivy index_option "position")

Figures are the median of --repetitions runs per side (each side in its own process, one
after the other). Writes bench/results/fts_index_build.json and the table in
bench/README.md.

  python3 bench/run_fts_index_build.py --build-dir build-bench [--repetitions 3] [--max-docs N]
"""
from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from _common import (  # noqa: E402
    cpu_name,
    fmt_rate,
    load_corpus,
    missing_inputs,
    replace_readme_block,
    run_benchmark,
    write_json,
)
from corpus import default_cache  # noqa: E402

CASES = ["freqs", "positions"]
STOPWORDS = [
    "a", "an", "and", "are", "as", "at", "be", "but", "by", "for", "if", "in", "into",
    "is", "it", "no", "not", "of", "on", "or", "such", "that", "the", "their", "then",
    "there", "these", "they", "this", "to", "was", "will", "with",
]
README_BEGIN = "<!-- fts_index_build:begin -->"
README_END = "<!-- fts_index_build:end -->"


# ---------------------------------------------------------------- peer: tantivy

def tantivy_once(docs: list[str], case: str, workdir: Path) -> dict:
    import tantivy

    index_dir = Path(tempfile.mkdtemp(prefix="tantivy-", dir=workdir))
    try:
        sb = tantivy.SchemaBuilder()
        sb.add_text_field("body", stored=False, tokenizer_name="en_korvel",
                          index_option="position" if case == "positions" else "freq")
        index = tantivy.Index(sb.build(), path=str(index_dir))
        analyzer = (tantivy.TextAnalyzerBuilder(tantivy.Tokenizer.simple())
                    .filter(tantivy.Filter.lowercase())
                    .filter(tantivy.Filter.custom_stopword(STOPWORDS))
                    .filter(tantivy.Filter.stemmer("english"))
                    .build())
        index.register_tokenizer("en_korvel", analyzer)
        writer = index.writer(heap_size=256_000_000, num_threads=1)
        Document = tantivy.Document
        t0 = time.perf_counter()
        for text in docs:
            writer.add_document(Document(body=text))
        writer.commit()
        writer.wait_merging_threads()
        seconds = time.perf_counter() - t0
        size = sum(p.stat().st_size for p in index_dir.rglob("*") if p.is_file())
        return {"seconds": seconds, "index_MB": size / 1e6}
    finally:
        shutil.rmtree(index_dir, ignore_errors=True)


def peer_main(args) -> int:
    docs = load_corpus(args.corpus, args.max_docs)
    workdir = Path(args.scratch or tempfile.gettempdir())
    runs = [tantivy_once(docs, args.case, workdir) for _ in range(args.repetitions)]
    json.dump({"runs": runs}, sys.stdout)
    return 0


# ---------------------------------------------------------------- ours

def ours(binary: Path, corpus: Path, reps: int, max_docs: int | None, scratch: str | None) -> dict:
    cmd = [str(binary), f"--corpus={corpus}"]
    if max_docs is not None:
        cmd.append(f"--max-docs={max_docs}")
    if scratch:
        cmd.append(f"--scratch={scratch}")
    per_case: dict[str, list[dict]] = {c: [] for c in CASES}
    for b in run_benchmark(cmd, reps):
        case = b["name"].split("/")[1]
        per_case[case].append({"seconds": b["seconds"], "index_MB": b["region_MB"]})
    return per_case


# ---------------------------------------------------------------- report

def write_readme(readme: Path, result: dict) -> None:
    lines = [
        f"Latest run: {result['date']}, {result['machine']['cpu']} ({result['machine']['cpus']} CPUs"
        f" visible), corpus {result['corpus']['docs']:,} paragraphs / "
        f"{result['corpus']['text_MB']:.1f} MB, median of {result['repetitions']} runs per side.",
        "",
        "| case | korvel docs/s | korvel MB/s | tantivy docs/s | tantivy MB/s | korvel / tantivy | korvel index MB | tantivy index MB |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for e in result["cases"]:
        o, t = e["ours"], e["peers"]["tantivy"]
        lines.append(
            f"| {e['case']} | {fmt_rate(o['docs_per_s'])} | {o['MB_per_s']:.2f} | "
            f"{fmt_rate(t['docs_per_s'])} | {t['MB_per_s']:.2f} | {e['ratio']['tantivy']:.2f} | "
            f"{o['index_MB']:.1f} | {t['index_MB']:.1f} |")
    replace_readme_block(readme, README_BEGIN, README_END, "\n".join(lines))


def summarize(runs: list[dict], docs: int, text_bytes: int) -> dict:
    secs = statistics.median(r["seconds"] for r in runs)
    return {"seconds": secs, "docs_per_s": docs / secs, "MB_per_s": text_bytes / 1e6 / secs,
            "index_MB": statistics.median(r["index_MB"] for r in runs),
            "runs_seconds": [r["seconds"] for r in runs]}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", type=Path, default=HERE.parent / "build-bench")
    ap.add_argument("--corpus", type=Path, default=default_cache() / "paragraphs.txt")
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--max-docs", type=int, default=None)
    ap.add_argument("--scratch", default=None, help="directory for indexes and scratch files")
    ap.add_argument("--results", type=Path, default=HERE / "results" / "fts_index_build.json")
    ap.add_argument("--readme", type=Path, default=HERE / "README.md")
    ap.add_argument("--peer", choices=["tantivy"], help=argparse.SUPPRESS)
    ap.add_argument("--case", choices=CASES, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.peer:
        return peer_main(args)

    binary = args.build_dir / "bench" / "bench_fts_index_build"
    if missing_inputs("run_fts_index_build", args.corpus, binary):
        return 2

    docs = load_corpus(args.corpus, args.max_docs)
    n_docs = len(docs)
    text_bytes = sum(len(d.encode("utf-8")) for d in docs)
    del docs

    print(f"ours: {binary.name} on {n_docs:,} paragraphs ...", file=sys.stderr)
    our_runs = ours(binary, args.corpus, args.repetitions, args.max_docs, args.scratch)

    import tantivy  # noqa: F401  (fail early when the peer is missing)
    from importlib.metadata import version

    cases = []
    for case in CASES:
        print(f"tantivy: {case} ...", file=sys.stderr)
        cmd = [sys.executable, str(Path(__file__).resolve()), "--peer", "tantivy", "--case", case,
               "--corpus", str(args.corpus), "--repetitions", str(args.repetitions)]
        if args.max_docs is not None:
            cmd += ["--max-docs", str(args.max_docs)]
        if args.scratch:
            cmd += ["--scratch", args.scratch]
        peer = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
        o = summarize(our_runs[case], n_docs, text_bytes)
        t = summarize(peer["runs"], n_docs, text_bytes)
        cases.append({
            "case": case,
            "unit": "documents/s",
            "ours": o,
            "peers": {"tantivy": t},
            "ratio": {"tantivy": o["docs_per_s"] / t["docs_per_s"]},
        })
        print(f"  {case}: korvel {o['docs_per_s']:,.0f} docs/s {o['MB_per_s']:.2f} MB/s | "
              f"tantivy {t['docs_per_s']:,.0f} docs/s {t['MB_per_s']:.2f} MB/s | "
              f"ratio {o['docs_per_s'] / t['docs_per_s']:.2f}", file=sys.stderr)

    result = {
        "benchmark": "fts_index_build",
        "date": dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": {"cpu": cpu_name(), "cpus": os.cpu_count(), "python": platform.python_version()},
        "corpus": {"path": str(args.corpus), "docs": n_docs, "text_MB": text_bytes / 1e6},
        "repetitions": args.repetitions,
        "analyzer": "standard segmentation + English stopwords (33) + Snowball English stems; "
                    "tantivy: simple tokenizer + lowercase + the same stopwords + Snowball English",
        "threads": 1,
        "peers": {"tantivy": version("tantivy")},
        "cases": cases,
    }
    write_json(args.results, result)
    write_readme(args.readme, result)
    print(f"wrote {args.results} and {args.readme}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
