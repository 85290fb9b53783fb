#!/usr/bin/env python3
"""Indexes the documentation corpus in a local korvel table and searches it.

Every paragraph becomes one row (its line number in the corpus and its text); the text is
full-text indexed with English stop words and stemming. The rows are appended in
batches, then BM25 searches, token matches, an exact match and counts run with their
timings. A subset of the paragraphs, spread over the whole corpus, gets sentence
embeddings (all-MiniLM-L6-v2 from the model hub by default, cached) in a second table for vector, filtered vector and hybrid
searches; SQL reads both tables, a delete and an update show their counts, `optimize`
merges the superfiles with the same answers, and a fresh
connection shows that the tables are on disk. Run through scripts/demo, which builds the
corpus and installs the embedding runtime first.
"""
from __future__ import annotations

import argparse
import collections
import os
import shutil
import statistics
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import pyarrow as pa

import korvel

SCHEMA = pa.schema([("line", pa.int64()), ("body", pa.large_utf8())])
BM25_QUERIES = [
    ("page cache writeback", "or"),
    ("unicode string encoding errors", "or"),
    ("signal handler async safe", "or"),
    ("tcp congestion window", "and"),
    ("garbage collector reference cycles", "or"),
    ("mount namespace propagation", "and"),
]
TOKEN_QUERIES = [("ext4 journal", "and"), ("asyncio coroutine", "and"), ("mutex spinlock", "or")]
QUESTIONS = [
    "How do I stop a thread that is blocked waiting for a lock?",
    "Which file system keeps a journal to survive a crash?",
    "How can a Python program read its command line arguments?",
    "What happens to devices when the machine suspends to RAM?",
]
# The full-text pre-filter of the first questions' filtered vector searches.
FILTER_WORDS = ["python", "ext4"]
SQL_QUERIES = [
    ("a covered count", "SELECT count(*) AS paragraphs FROM paragraphs"),
    ("a LIKE filter over every paragraph", "SELECT count(*) AS n FROM paragraphs WHERE body LIKE '%spinlock%'"),
    ("a range of rows", "SELECT line, substr(body, 1, 60) AS opening FROM paragraphs WHERE line BETWEEN 1000 AND 1002"),
    ("an aggregate over the embedded subset",
     "SELECT count(*) AS rows, round(avg(length(body))) AS avg_chars, max(line) AS last_line FROM embedded"),
    ("the longest embedded paragraphs",
     "SELECT line, length(body) AS chars FROM embedded ORDER BY chars DESC LIMIT 3"),
]
COUNT_QUERIES = [("kernel", "or"), ("python", "or"), ("memory allocation", "and"), ("deprecated", "or")]


def ms(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.1f} us"
    return f"{seconds * 1000:8.2f} ms"


def timed(call, repeat: int = 1):
    """The result of the first call, its time, and the median time of `repeat` calls."""
    times = []
    result = None
    for i in range(repeat):
        start = time.perf_counter()
        got = call()
        times.append(time.perf_counter() - start)
        if i == 0:
            result = got
    return result, times[0], statistics.median(times)


def snippet(text: str, width: int = 100) -> str:
    return textwrap.shorten(text, width=width, placeholder=" ...")


def heading(text: str) -> None:
    print(f"\n== {text}")


def load(corpus: Path, limit: int | None) -> list[str]:
    with corpus.open(encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f]
    return lines[:limit] if limit else lines


def ingest(table, paragraphs: list[str], batch_rows: int) -> None:
    heading(f"append {len(paragraphs):,} paragraphs in batches of {batch_rows:,}")
    total_bytes = sum(len(p) for p in paragraphs)
    start = time.perf_counter()
    for first in range(0, len(paragraphs), batch_rows):
        chunk = paragraphs[first : first + batch_rows]
        batch = pa.table({"line": pa.array(range(first, first + len(chunk)), pa.int64()),
                          "body": pa.array(chunk, pa.large_utf8())}, schema=SCHEMA)
        t0 = time.perf_counter()
        table.append(batch)
        print(f"  rows {first:>7,} .. {first + len(chunk) - 1:>7,}   {ms(time.perf_counter() - t0)}")
    took = time.perf_counter() - start
    print(f"  total {took:.2f} s: {len(paragraphs) / took:,.0f} rows/s, {total_bytes / took / 1e6:.1f} MB/s of text")


def bm25(table, repeat: int) -> None:
    heading(f"BM25 top 5 (first call, then the median of {repeat}; ids only: no row text decoded)")
    for query, mode in BM25_QUERIES:
        got, first, median = timed(lambda: table.bm25_search("body", query, 5, mode, ["line", "body", "score"]), repeat)
        _, _, ids_only = timed(lambda: table.bm25_search("body", query, 5, mode), repeat)
        print(f"\n  {query!r} mode={mode}: first {ms(first)}, median {ms(median)}, ids only {ms(ids_only)}")
        for row in got.to_pylist():
            print(f"    {row['score']:6.2f}  #{row['line']:<7} {snippet(row['body'])}")
    query = "memory barrier"
    print(f"\n  {query!r} with k1=2.0, b=0.3 for this search only (ids and scores):")
    got, first, _ = timed(lambda: table.bm25_search("body", query, 3, k1=2.0, b=0.3))
    for row in got.to_pylist():
        print(f"    {row['score']:6.2f}  id {row['_id']}")
    print(f"    {ms(first)}")


def unranked(table, paragraphs: list[str], repeat: int) -> None:
    heading("token match (every matching row, unranked)")
    for query, mode in TOKEN_QUERIES:
        got, first, median = timed(lambda: table.token_match("body", query, mode, ["line", "body"]), repeat)
        print(f"  {query!r} mode={mode}: {got.num_rows:,} rows, first {ms(first)}, median {ms(median)}")
        if got.num_rows:
            row = min(got.to_pylist(), key=lambda r: r["line"])
            print(f"    e.g. #{row['line']} {snippet(row['body'])}")

    heading("exact match (the whole paragraph, byte for byte)")
    text, copies = collections.Counter(p for p in paragraphs if len(p) > 60).most_common(1)[0]
    print(f"  the most repeated paragraph ({copies} copies): {snippet(text, 90)}")
    got, first, median = timed(lambda: table.exact_match("body", text, ["line"]), repeat)
    lines = sorted(got.column("line").to_pylist())
    print(f"  found {got.num_rows} rows (lines {lines[:6]}{' ...' if len(lines) > 6 else ''}), "
          f"first {ms(first)}, median {ms(median)}")

    heading("count (matching rows, none fetched)")
    for query, mode in COUNT_QUERIES:
        n, first, median = timed(lambda: table.count("body", query, mode), repeat)
        print(f"  {query!r:24} mode={mode}: {n:>7,} rows, first {ms(first)}, median {ms(median)}")


def without_vectors(reason) -> None:
    print(f"\ndemo: {reason}.\ndemo: going on without the vector searches (as with --embed 0).",
          file=sys.stderr, flush=True)


def vector_table(db, paragraphs: list[str], n: int, cache_dir: Path, batch_rows: int, model_name: str | None):
    """(table 'embedded' (line, body, emb), the questions' vectors), or None when the model
    cannot be had (the reason is printed)."""
    import numpy as np

    import demo_embed

    lines = demo_embed.spread(len(paragraphs), n)
    texts = [paragraphs[i] for i in lines]
    try:
        model = demo_embed.resolve(model_name)
        heading(f"sentence embeddings ({model.name}, {model.runtime}) of {len(texts):,} paragraphs "
                "spread over the corpus")
        vectors, took = demo_embed.embed(texts, cache_dir, "base", model)
        query_vectors, _ = demo_embed.embed(QUESTIONS, cache_dir, "questions", model)
    except demo_embed.ModelUnavailable as e:
        without_vectors(e)
        return None
    width = vectors.shape[1]
    print(f"  {width} dims, {'cached in ' + str(cache_dir) if took is None else f'embedded in {took:.1f} s'}")

    schema = pa.schema([("line", pa.int64()), ("body", pa.large_utf8()),
                        ("emb", pa.list_(pa.float32(), width))])
    spec = (korvel.IndexSpec().fts("body", stopwords="english", stemmer="english")
            .vector("emb", width, "cosine"))
    table = db.create_table("embedded", schema, spec)
    start = time.perf_counter()
    for first in range(0, len(texts), batch_rows):
        chunk = vectors[first : first + batch_rows]
        emb = pa.FixedSizeListArray.from_arrays(pa.array(np.ravel(chunk), pa.float32()), width)
        table.append(pa.table({"line": pa.array(lines[first : first + len(chunk)], pa.int64()),
                               "body": pa.array(texts[first : first + len(chunk)], pa.large_utf8()),
                               "emb": emb}, schema=schema))
    print(f"  table 'embedded': {len(texts):,} rows with text and vector indexes in "
          f"{time.perf_counter() - start:.2f} s")
    return table, query_vectors


def vector_searches(table, query_vectors, repeat: int) -> None:
    heading(f"vector search top 3 by cosine distance (first call, then the median of {repeat})")
    for question, qv in zip(QUESTIONS, query_vectors):
        qv = qv.tolist()
        got, first, median = timed(lambda: table.vector_search("emb", qv, 3, projection=["line", "body", "score"]),
                                   repeat)
        _, _, ids_only = timed(lambda: table.vector_search_ids("emb", qv, 3), repeat)
        print(f"\n  {question!r}: first {ms(first)}, median {ms(median)}, ids only (NumPy) {ms(ids_only)}")
        for row in got.to_pylist():
            print(f"    {row['score']:6.3f}  #{row['line']:<7} {snippet(row['body'])}")

    heading("filtered vector search top 3: nearest among the paragraphs whose words match a full-text query")
    for question, qv, words in list(zip(QUESTIONS, query_vectors, FILTER_WORDS))[:2]:
        qv = qv.tolist()
        got, first, median = timed(
            lambda: table.vector_search("emb", qv, 3, filter_column="body", filter_query=words,
                                        projection=["line", "body", "score"]),
            repeat)
        print(f"\n  {question!r} among paragraphs with {words!r}: first {ms(first)}, median {ms(median)}")
        if got.num_rows == 0:
            print("    (no embedded paragraph holds those words)")
        for row in got.to_pylist():
            print(f"    {row['score']:6.3f}  #{row['line']:<7} {snippet(row['body'])}")

    heading("hybrid search top 3: BM25 on the words and vector on the meaning, fused by reciprocal rank")
    for question, qv in list(zip(QUESTIONS, query_vectors))[:2]:
        qv = qv.tolist()
        got, first, median = timed(
            lambda: table.hybrid_search("body", question, "emb", qv, 3, projection=["line", "body", "score"]),
            repeat)
        print(f"\n  {question!r}: first {ms(first)}, median {ms(median)}")
        for row in got.to_pylist():
            print(f"    {row['score']:6.4f}  #{row['line']:<7} {snippet(row['body'])}")


def sql(db, repeat: int, with_embedded: bool) -> None:
    heading("SQL over the catalog's tables (read-only, one statement per call)")
    for label, statement in SQL_QUERIES:
        if "embedded" in statement and not with_embedded:
            continue
        got, first, median = timed(lambda: db.query_sql(statement), repeat)
        print(f"\n  {label}: first {ms(first)}, median {ms(median)}\n    {statement}")
        for row in got.to_pylist():
            print(f"    {row}")


def mutations(db, table) -> None:
    heading("a delete and an update: durable, and seen at once by every search and by SQL")
    count = "select count(*) as n from paragraphs"
    before = db.query_sql(count).column("n")[0].as_py()
    stats, took, _ = timed(lambda: table.delete("line < 100"))
    after = db.query_sql(count).column("n")[0].as_py()
    print(f"  delete where line < 100: {stats} in {ms(took)}; rows {before:,} -> {after:,}")
    new_row = [{"line": 100, "body": "korvel replaced this paragraph through an update"}]
    stats, took, _ = timed(lambda: table.update("line = 100", new_row))
    got = table.bm25_search("body", "korvel replaced paragraph", 1, projection=["line", "body"]).to_pylist()
    print(f"  update where line = 100: {stats} in {ms(took)}; BM25 now finds {got}")


def maintenance(db, table, query: str) -> None:
    heading("optimize: small superfiles merged, deleted rows left out, answers unchanged")
    count = "select count(*) as n from paragraphs"
    before = table.bm25_search("body", query, 10, projection=["line"]).column("line").to_pylist()
    rows = db.query_sql(count).column("n")[0].as_py()
    # Small targets so the demo's few superfiles merge; the defaults wait for many more
    # superfiles or for outputs near 1 GiB.
    options = korvel.OptimizeOptions(target_superfile_size_mb=64, min_fill_percent=5)
    _, took, _ = timed(lambda: table.optimize(options))
    after = table.bm25_search("body", query, 10, projection=["line"]).column("line").to_pylist()
    same = "same" if sorted(before) == sorted(after) else "DIFFERENT"
    print(f"  optimize in {ms(took)}; rows {rows:,} -> {db.query_sql(count).column('n')[0].as_py():,}; "
          f"top 10 for {query!r}: {same} rows")


def reopen(root: str, query: str) -> None:
    heading("a fresh connection reads the same table from disk")
    start = time.perf_counter()
    table = korvel.connect(root).open_table("paragraphs")
    opened = time.perf_counter() - start
    got, first, _ = timed(lambda: table.bm25_search("body", query, 3, projection=["line", "score"]))
    print(f"  open {ms(opened)}; {query!r}: {got.to_pylist()} in {ms(first)}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corpus", type=Path, required=True, help="paragraphs.txt, one paragraph per line")
    ap.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "korvel-demo"),
                    help="catalog directory (replaced)")
    ap.add_argument("--batch-rows", type=int, default=20000)
    ap.add_argument("--limit", type=int, default=None, help="index only the first N paragraphs")
    ap.add_argument("--repeat", type=int, default=5, help="timed repetitions of each search")
    ap.add_argument("--embed", type=int, default=4500,
                    help="paragraphs given sentence embeddings for vector search (0: none)")
    ap.add_argument("--model", default=None, metavar="NAME_OR_DIR",
                    help="the sentence model: a name on the model hub or a local folder holding one "
                         "(default Xenova/all-MiniLM-L6-v2, the ONNX export of all-MiniLM-L6-v2)")
    ap.add_argument("--embed-cache", type=Path,
                    default=Path(os.environ.get("KORVEL_BENCH_CACHE",
                                                Path.home() / ".cache" / "korvel-bench")),
                    help="where the embeddings are cached")
    args = ap.parse_args()

    paragraphs = load(args.corpus, args.limit)
    print(f"corpus: {len(paragraphs):,} paragraphs, {sum(map(len, paragraphs)) / 1e6:.1f} MB from {args.corpus}")
    shutil.rmtree(args.dir, ignore_errors=True)
    db = korvel.connect(args.dir)
    spec = korvel.IndexSpec().fts("body", stopwords="english", stemmer="english")
    table = db.create_table("paragraphs", SCHEMA, spec)
    print(f"table 'paragraphs' in {args.dir}: {table.schema()}".replace("\n", "; "))

    ingest(table, paragraphs, args.batch_rows)
    bm25(table, args.repeat)
    unranked(table, paragraphs, args.repeat)
    embedded = None
    if args.embed > 0:
        embedded = vector_table(db, paragraphs, args.embed, args.embed_cache, args.batch_rows, args.model)
        if embedded:
            vector_searches(*embedded, args.repeat)
    sql(db, args.repeat, embedded is not None)
    mutations(db, table)
    maintenance(db, table, BM25_QUERIES[0][0])
    reopen(args.dir, BM25_QUERIES[0][0])
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
