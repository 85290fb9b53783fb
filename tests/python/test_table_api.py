"""The Table methods from Python: appends of every accepted shape, the full-text reads,
results that survive a fresh connection, and the errors callers see."""
import pathlib
import re
from concurrent.futures import ThreadPoolExecutor

import pandas as pd
import pyarrow as pa
import pytest

import korvel

SCHEMA = pa.schema([("title", pa.large_utf8()), ("body", pa.large_utf8()), ("tag", pa.large_utf8()), ("n", pa.int64())])
SPEC = korvel.IndexSpec().fts("body").fts("tag")


def rows(first, count, body="common words here"):
    return [
        {"title": f"t{i}", "body": f"{body} item{i}", "tag": "even" if i % 2 == 0 else "odd", "n": i}
        for i in range(first, first + count)
    ]


@pytest.fixture(params=["memory", "local", "s3"])
def db(request, tmp_path):
    """(connection, local catalog root or None)."""
    if request.param == "memory":
        return korvel.connect("memory://"), None
    if request.param == "local":
        return korvel.connect(str(tmp_path / "cat")), tmp_path / "cat"
    uri, options = request.getfixturevalue("s3_catalog")
    return korvel.connect(uri, storage_options=options), None


@pytest.fixture
def docs(tmp_path):
    db = korvel.connect(str(tmp_path / "cat"))
    table = db.create_table("docs", SCHEMA, SPEC)
    table.append(
        [
            {"title": "fox", "body": "the quick brown fox jumps over the lazy dog", "tag": "animal", "n": 1},
            {"title": "foxes", "body": "fox fox fox: a story of foxes and one fox", "tag": "animal", "n": 2},
            {"title": "dog", "body": "a lazy dog sleeps all day", "tag": "animal pet", "n": 3},
            {"title": "cat", "body": "cats ignore the quick brown fox", "tag": "pet", "n": 4},
        ]
    )
    return table


def titles(result):
    return result.column("title").to_pylist()


def test_append_accepts_every_shape(db):
    db, root = db
    table = db.create_table("docs", SCHEMA, SPEC)
    table.append(pa.Table.from_pylist(rows(0, 3), schema=SCHEMA))
    table.append(pa.RecordBatch.from_pylist(rows(3, 3), schema=SCHEMA))
    table.append(pd.DataFrame(rows(6, 3)))
    table.append(rows(9, 3))
    assert table.append([]) is None  # nothing to write
    table.append_named(rows(12, 3), "Nightly Feed.csv")

    assert table.count("body", "common") == 15
    got = table.token_match("body", "common", projection=["title", "n", "score"])
    assert sorted(got.column("n").to_pylist()) == list(range(15))
    assert got.column_names == ["title", "n", "score"]
    assert set(got.column("score").to_pylist()) == {0.0}
    assert table.schema() == SCHEMA
    # A fresh handle on the same catalog sees every commit.
    assert db.open_table("docs").count("body", "common") == 15
    if root is not None:
        named = [p.name for p in pathlib.Path(root).rglob("nightly_feed_csv-*.sf.parquet")]
        assert len(named) == 1, named


def test_text_declared_as_string_is_stored_large(db):
    """pyarrow's default `string` works for an indexed column: it is stored as
    `large_string` (nullability kept), and every append shape carrying `string` is widened."""
    db, _ = db
    declared = pa.schema(
        [("title", pa.string()), pa.field("body", pa.string(), nullable=False), ("tag", pa.string()), ("n", pa.int64())]
    )
    stored = pa.schema(
        [
            ("title", pa.string()),  # not indexed: kept as declared
            pa.field("body", pa.large_string(), nullable=False),
            ("tag", pa.large_string()),
            ("n", pa.int64()),
        ]
    )
    table = db.create_table("docs", declared, SPEC)
    assert table.schema() == stored
    table.append(pa.Table.from_pylist(rows(0, 3), schema=declared))
    table.append(pa.RecordBatch.from_pylist(rows(3, 3), schema=declared))
    table.append(pd.DataFrame(rows(6, 3)))
    table.append(rows(9, 3))
    again = db.open_table("docs")
    assert again.schema() == stored
    assert again.count("body", "common") == 12
    got = again.token_match("tag", "even", projection=["title", "n"])
    assert sorted(got.column("n").to_pylist()) == [0, 2, 4, 6, 8, 10]

    # A table declared with `large_string` takes `string` data too, indexed or not.
    large = db.create_table("large", SCHEMA, SPEC)
    large.append(pa.Table.from_pylist(rows(0, 2), schema=declared))
    large.append(pa.RecordBatch.from_pylist(rows(2, 2), schema=declared))
    assert large.schema() == SCHEMA
    assert sorted(titles(large.token_match("body", "common", projection=["title"]))) == ["t0", "t1", "t2", "t3"]


def test_view_types_are_stored_large_and_read_back(db):
    """`string_view`/`binary_view` (what some producers hand over) are stored as their
    `large_` forms; view-typed appends are widened, and the rows read back."""
    db, _ = db
    declared = pa.schema([("body", pa.string_view()), ("tag", pa.string_view()), ("raw", pa.binary_view())])
    table = db.create_table("views", declared, korvel.IndexSpec().fts("body"))
    assert table.schema() == pa.schema([("body", pa.large_string()), ("tag", pa.large_string()), ("raw", pa.large_binary())])
    table.append(pa.table({"body": pa.array(["a red fox", "a blue jay"], pa.string_view()),
                           "tag": pa.array(["x", None], pa.string_view()),
                           "raw": pa.array([b"\x00\x01", b""], pa.binary_view())}))
    got = table.bm25_search("body", "fox", 5, projection=["body", "tag", "raw"])
    assert got.to_pylist() == [{"body": "a red fox", "tag": "x", "raw": b"\x00\x01"}]
    # A `large_string` table takes view-typed data too.
    large = db.create_table("large_views", SCHEMA, SPEC)
    large.append(pa.Table.from_pylist(rows(0, 2), schema=SCHEMA).cast(
        pa.schema([(f.name, pa.string_view() if f.type == pa.large_string() else f.type) for f in SCHEMA])))
    assert large.count("body", "common") == 2


def test_bm25_ranks_and_projects(docs):
    plain = docs.bm25_search("body", "fox", 10)
    assert plain.column_names == ["_id", "score"]
    assert plain.num_rows == 3
    scores = plain.column("score").to_pylist()
    assert scores == sorted(scores, reverse=True) and scores[-1] > 0

    # The shorter of two single-"fox" rows ranks higher.
    got = docs.bm25_search("body", "fox", 2, projection=["title", "n"])
    assert titles(got) == ["foxes", "cat"]
    assert got.column_names == ["title", "n"]
    assert docs.bm25_search("body", "fox", 0).num_rows == 0

    # AND in any case needs every term; OR one of them.
    assert set(titles(docs.bm25_search("body", "lazy fox", 10, "AND", ["title"]))) == {"fox"}
    assert set(titles(docs.bm25_search("body", "lazy fox", 10, "Or", ["title"]))) == {"fox", "foxes", "dog", "cat"}
    # Another BM25 pair re-scores but matches the same rows.
    tuned = docs.bm25_search("body", "fox", 10, projection=["title", "score"], k1=2.0, b=0.0)
    assert set(titles(tuned)) == {"fox", "foxes", "cat"}
    assert tuned.column("score").to_pylist() != scores


def test_unranked_reads(docs):
    assert set(titles(docs.token_match("body", "quick fox", "and", ["title"]))) == {"fox", "cat"}
    assert set(titles(docs.token_match("body", "sleeps cats", projection=["title"]))) == {"dog", "cat"}
    assert titles(docs.exact_match("tag", "animal pet", ["title"])) == ["dog"]
    assert docs.exact_match("tag", "animal").num_rows == 2
    assert docs.exact_match("tag", "anim").num_rows == 0
    assert docs.count("body", "lazy dog", "AND") == 2
    n = docs.count("body", "giraffe")
    assert n == 0 and type(n) is int


def test_results_equal_across_a_fresh_connection(tmp_path):
    root = str(tmp_path / "cat")
    table = korvel.connect(root).create_table("docs", SCHEMA, SPEC)
    for first in range(0, 400, 100):  # several commits, so several superfiles
        table.append(rows(first, 100, body="alpha beta gamma"))
    table.append(rows(400, 5, body="alpha alpha rare"))
    queries = [("alpha", "or"), ("rare alpha", "or"), ("beta gamma", "and"), ("item7 item250", "or")]
    before = [table.bm25_search("body", q, 20, m, ["_id", "title", "score"]) for q, m in queries]

    again = korvel.connect(root).open_table("docs")
    after = [again.bm25_search("body", q, 20, m, ["_id", "title", "score"]) for q, m in queries]
    for b, a in zip(before, after):
        assert a.equals(b)
    assert titles(after[1])[:5] == [f"t{i}" for i in range(400, 405)]
    assert again.count("body", "alpha") == 405


def test_threads_search_and_append_at_once(docs):
    # The engine runs without the interpreter lock: threads interleave freely and every
    # search still sees a consistent table.
    expected = docs.bm25_search("body", "fox", 10, projection=["title", "score"])

    def search(_):
        return docs.bm25_search("body", "fox", 10, projection=["title", "score"])

    def append(i):
        docs.append([{"title": f"x{i}", "body": "unrelated words", "tag": "none", "n": 100 + i}])

    with ThreadPoolExecutor(4) as pool:
        searches = [pool.submit(search, i) for i in range(40)]
        appends = [pool.submit(append, i) for i in range(4)]
        results = [f.result() for f in searches]
        for f in appends:
            try:
                f.result()
            except korvel.ConflictError:
                pass  # one writer per handle: a concurrent append may be refused
    assert all(r.equals(expected) for r in results)
    assert docs.count("body", "unrelated") >= 1


ERRORS = [
    # (call, exception, message pattern)
    (lambda t: t.bm25_search("body", "fox", 5, "XoR"), ValueError, "mode must be 'or' or 'and', got \"xor\""),
    (lambda t: t.token_match("body", "fox", "not"), ValueError, "mode must be 'or' or 'and', got \"not\""),
    (lambda t: t.count("body", "fox", ""), ValueError, "mode must be 'or' or 'and', got \"\""),
    (lambda t: t.bm25_search("body", "fox", 5, k1=1.0), ValueError, "bm25_search: pass k1 and b together, or neither"),
    # The mode is checked before the lone k1.
    (lambda t: t.bm25_search("body", "fox", 5, "nand", b=0.5), ValueError, "mode must be"),
    (lambda t: t.bm25_search("body", "fox", 5, None, None, 1.0, 0.5), TypeError, "argument"),
    (lambda t: t.bm25_search(1, "fox", 5), TypeError, "argument 'column': expected str, got int"),
    (lambda t: t.bm25_search("body", "fox", -1), OverflowError, None),
    (lambda t: t.bm25_search("body", "fox", 5, projection="title"), TypeError, "argument 'projection'"),
    (lambda t: t.token_match("body", "fox", projection=["title", 3]), TypeError, "argument 'projection'"),
    (lambda t: t.exact_match("tag", b"pet"), TypeError, "argument 'value': expected str, got bytes"),
    (lambda t: t.bm25_search("body", "fox", 5, k1=-1.0, b=0.5), ValueError, "k1 must be finite and > 0"),
    (lambda t: t.bm25_search("nope", "fox", 5), ValueError, 'no full-text index for column "nope"'),
    (lambda t: t.count("n", "fox"), ValueError, 'count: invalid query: no full-text index for column "n"'),
    (lambda t: t.exact_match("title", "fox"), ValueError, 'exact_match: invalid query: no full-text index for column "title"'),
    (lambda t: t.token_match("body", "fox", projection=["missing"]), ValueError, 'unknown column "missing" in projection'),
    (lambda t: t.append([{"title": "x", "body": "y", "tag": "z", "n": "not a number"}]), ValueError, "column `n` is `Int64`"),
    (lambda t: t.append(42), AttributeError, "to_dict"),
    (lambda t: t.append_named([{"body": "x"}], 7), TypeError, "argument 'source_name'"),
]


@pytest.mark.parametrize("call,exc,pattern", ERRORS)
def test_errors(docs, call, exc, pattern):
    with pytest.raises(exc, match=re.escape(pattern) if pattern else None):
        call(docs)
    # A failed call leaves the table as it was.
    assert docs.count("body", "fox") == 3
