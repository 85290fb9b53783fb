"""Vector and hybrid search from Python: nearest rows under each metric, results after a
reopen, fusion of both retrievers, and the argument errors callers see."""
import math
import random
import re

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import korvel

DIM = 16
N = 24
SCHEMA = pa.schema([("body", pa.large_utf8()), ("emb", pa.list_(pa.float32(), DIM))])


def unit_vectors(count, seed=7):
    # Unit length, so every metric ranks a row's own vector first.
    rnd = random.Random(seed)
    out = []
    for _ in range(count):
        v = [rnd.gauss(0, 1) for _ in range(DIM)]
        norm = math.sqrt(sum(x * x for x in v))
        out.append([x / norm for x in v])
    return out


VECS = unit_vectors(N)


def make_table(db, metric="cosine", name="docs"):
    table = db.create_table(name, SCHEMA, korvel.IndexSpec().fts("body").vector("emb", DIM, metric))
    table.append([{"body": f"word{i} common", "emb": VECS[i]} for i in range(N)])
    return table


def ids_by_row(table):
    """Row number -> stable id, read through the full-text side."""
    got = table.token_match("body", "common", projection=["_id", "body"]).to_pylist()
    return {int(r["body"].split()[0][4:]): r["_id"] for r in got}


@pytest.fixture
def docs(tmp_path):
    return make_table(korvel.connect(str(tmp_path / "cat")))


@pytest.mark.parametrize("metric", ["cosine", "l2sq", "negdot"])
def test_own_vector_is_nearest_under_each_metric(tmp_path, metric):
    table = make_table(korvel.connect(str(tmp_path / "cat")), metric)
    ids = ids_by_row(table)
    for i in (0, 5, N - 1):
        top = table.vector_search("emb", VECS[i], 1)
        assert top.column_names == ["_id", "score"]
        assert top.column("_id").to_pylist() == [ids[i]]
    ranked = table.vector_search("emb", VECS[3], N)
    assert ranked.num_rows == N
    scores = ranked.column("score").to_pylist()
    assert scores == sorted(scores)  # distances, closest first


def test_results_survive_reopen(tmp_path):
    root = str(tmp_path / "cat")
    table = make_table(korvel.connect(root))
    before = table.vector_search("emb", VECS[9], 5).to_pylist()
    reopened = korvel.connect(root).open_table("docs")
    assert reopened.vector_search("emb", VECS[9], 5).to_pylist() == before
    assert reopened.vector_search("emb", VECS[9], 1).column("_id").to_pylist() == [ids_by_row(reopened)[9]]


def test_vector_search_ids_are_big_endian_keys_in_result_order(docs):
    table = docs.vector_search("emb", VECS[2], 4)
    arr = docs.vector_search_ids("emb", VECS[2], 4)
    assert arr.dtype == np.uint8 and arr.shape == (4, 16)
    expected = [int(d).to_bytes(16, "big", signed=True) for d in table.column("_id").to_pylist()]
    assert [bytes(row) for row in arr] == expected
    # A k far beyond the table must not try to reserve room for k ids.
    assert docs.vector_search_ids("emb", VECS[2], 2**40).shape == (N, 16)


def test_hybrid_search_fuses_both_retrievers(docs):
    ids = ids_by_row(docs)
    # The text side finds only row 4, the vector side ranks row 11 first.
    fused = docs.hybrid_search("body", "word4", "emb", VECS[11], 5)
    assert fused.column_names == ["_id", "score"]
    got = fused.column("_id").to_pylist()
    assert ids[4] in got and ids[11] in got
    scores = fused.column("score").to_pylist()
    assert scores == sorted(scores, reverse=True)  # fused similarity, best first
    # The mode is parsed like the full-text searches'; k=0 reaches the table as is.
    assert docs.hybrid_search("body", "word4", "emb", VECS[11], 5, mode="AND").num_rows > 0
    assert docs.hybrid_search("body", "word4", "emb", VECS[11], 0).num_rows == 0


def test_projection_reads_the_hit_row(docs):
    # A vector table's rows sit in cell shards whose vector rows are numbered cell by
    # cell: every projected column must still come from the hit's own row.
    for i in range(N):
        top = docs.vector_search("emb", VECS[i], 1, projection=["_id", "body", "score"])
        assert top.column("body").to_pylist() == [f"word{i} common"]


NAN, INF = float("nan"), float("inf")
GOOD = VECS[0]


def test_query_buffers_answer_as_lists(docs):
    # Buffers are read in place, strided ones too; other element types go through the
    # sequence path.
    import array

    want = docs.vector_search("emb", VECS[3], 5).to_pylist()
    wide = np.zeros((DIM, 2), np.float64)
    wide[:, 0] = VECS[3]
    for query in (np.array(VECS[3], np.float32), np.array(VECS[3], np.float64), wide[:, 0],
                  memoryview(array.array("f", VECS[3]))):
        assert docs.vector_search("emb", query, 5).to_pylist() == want, type(query)
    assert docs.vector_search_ids("emb", np.array(VECS[3], np.float32), 5).shape == (5, 16)
    assert docs.hybrid_search("body", "word3", "emb", np.array(VECS[3]), 3).num_rows >= 1
    assert docs.vector_search("emb", np.array([1] + [0] * (DIM - 1), np.int64), 1).num_rows == 1



@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda t: t.vector_search("emb", GOOD[:8], 1), ValueError, "dimensions"),
        (lambda t: t.vector_search("missing", GOOD, 1), ValueError, "unknown vector column"),
        (lambda t: t.vector_search("emb", GOOD[:2] + [NAN] + GOOD[3:], 1), ValueError,
         "query holds a non-finite value at position 2"),
        (lambda t: t.vector_search_ids("emb", [INF] + GOOD[1:], 1), ValueError,
         "query holds a non-finite value at position 0"),
        (lambda t: t.hybrid_search("body", "x", "emb", GOOD[:-1] + [-INF], 1), ValueError,
         "vector_query holds a non-finite value at position 15"),
        (lambda t: t.hybrid_search("body", "x", "nope", GOOD, 1), ValueError, "nope"),
        (lambda t: t.vector_search("emb", GOOD, -1), OverflowError, ""),
        (lambda t: t.vector_search("emb", GOOD, 1.5), TypeError, "argument 'k'"),
        (lambda t: t.vector_search("emb", "1,2,3", 1), TypeError, "argument 'query'"),
        (lambda t: t.vector_search("emb", GOOD[:-1] + [None], 1), TypeError, "argument 'query'"),
        (lambda t: t.vector_search("emb", np.array(GOOD[:2] + [NAN] + GOOD[3:], np.float32), 1), ValueError,
         "query holds a non-finite value at position 2"),
        (lambda t: t.vector_search("emb", np.array(GOOD[:-1] + [1e300]), 1), ValueError,
         "query holds a non-finite value at position 15"),
        (lambda t: t.vector_search("emb", np.array(GOOD, np.float32)[:8], 1), ValueError, "dimensions"),
        (lambda t: t.vector_search("emb", np.array([GOOD], np.float32), 1), TypeError, "argument 'query'"),
        (lambda t: t.vector_search("emb", np.array(GOOD, np.float32).tobytes(), 1), TypeError, "argument 'query'"),
        (lambda t: t.vector_search("emb", GOOD, 1, filter_mode="and"), ValueError,
         "filter_mode requires filter_column and filter_query"),
        (lambda t: t.vector_search("emb", GOOD, 1, filter_query="x", filter_mode="and"), ValueError,
         "filter_column and filter_query must be provided together"),
        (lambda t: t.vector_search("emb", GOOD, 1, filter_column="body", filter_query="x", filter_mode="xor"),
         ValueError, 'mode must be \'or\' or \'and\', got "xor"'),
        (lambda t: t.hybrid_search("body", "x", "emb", GOOD, 1, mode="Not"), ValueError,
         'mode must be \'or\' or \'and\', got "not"'),
    ],
)
def test_search_errors(docs, call, exc, message):
    with pytest.raises(exc, match=re.escape(message) if message else None):
        call(docs)


def test_create_refuses_two_vector_columns(tmp_path):
    db = korvel.connect(str(tmp_path / "cat"))
    schema = SCHEMA.append(pa.field("emb2", pa.list_(pa.float32(), DIM)))
    spec = korvel.IndexSpec().vector("emb", DIM, "cosine").vector("emb2", DIM, "l2sq")
    with pytest.raises(ValueError, match="at most one vector column"):
        db.create_table("two", schema, spec)
    assert db.list_tables() == []


def test_text_hits_carry_their_own_rows_ids(docs):
    # Text hits are body rows: their ids must be the body's, whatever order the vector
    # region keeps its rows in.
    ids = ids_by_row(docs)
    for i in (0, 4, 11, N - 1):
        assert docs.bm25_search("body", f"word{i}", 1).column("_id").to_pylist() == [ids[i]]


SHAPES = {
    "table": lambda r: pa.Table.from_pylist(r, schema=SCHEMA),
    "batch": lambda r: pa.RecordBatch.from_pylist(r, schema=SCHEMA),
    "rows": lambda r: r,
    "frame": pd.DataFrame,
}


def fresh_rows(count, bad_row, value):
    out = [{"body": f"fresh{i} common", "emb": list(VECS[i])} for i in range(count)]
    out[bad_row]["emb"][5] = value
    return out


@pytest.mark.parametrize("value", [NAN, -INF], ids=["nan", "-inf"])
@pytest.mark.parametrize("shape", SHAPES)
def test_non_finite_vector_values_are_refused_before_anything_is_written(tmp_path, shape, value):
    # A frame's NaN is a missing value to pyarrow, so it is refused as a null entry.
    def names_row(row):
        return rf'vector column "emb" .*row (offsets \[)?{row}\b'

    table = make_table(korvel.connect(str(tmp_path / "cat")), "l2sq")
    with pytest.raises(ValueError, match=names_row(2)):
        table.append(SHAPES[shape](fresh_rows(3, 2, value)))
    with pytest.raises(ValueError, match=names_row(0)):
        table.update("body = 'word3 common'", SHAPES[shape](fresh_rows(1, 0, value)))
    assert table.token_match("body", "common").num_rows == N
    assert table.count("body", "fresh0 fresh1 fresh2") == 0
    # The refused row is not served as the neighbour of its own finite part.
    near = list(VECS[2])
    near[5] = 0.0
    assert table.vector_search("emb", near, 1, projection=["body"]).column("body").to_pylist() == ["word2 common"]
