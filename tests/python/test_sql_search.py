"""The search table functions of query_sql: each gives the rows its table method gives,
filters over a ranked result are filled up to k, and bad calls fail before running."""
import math
import random

import pyarrow as pa
import pytest

import korvel

DIM = 16
N = 40
SCHEMA = pa.schema([("body", pa.large_utf8()), ("n", pa.int64()), ("emb", pa.list_(pa.float32(), DIM))])
WORDS = ["red", "fox", "blue", "whale", "green", "turtle", "quick", "brown"]


def vectors(count, seed=3):
    rnd = random.Random(seed)
    out = []
    for _ in range(count):
        v = [rnd.gauss(0, 1) for _ in range(DIM)]
        norm = math.sqrt(sum(x * x for x in v))
        out.append([x / norm for x in v])
    return out


VECS = vectors(N)


def vec_text(v):
    return ", ".join(repr(x) for x in v)


@pytest.fixture(params=["memory", "local"])
def db(request, tmp_path):
    uri = "memory://" if request.param == "memory" else str(tmp_path / "cat")
    conn = korvel.connect(uri)
    table = conn.create_table("docs", SCHEMA, korvel.IndexSpec().fts("body").vector("emb", DIM, "cosine"))
    rows = [
        {"body": f"{WORDS[i % 8]} {WORDS[(i * 3) % 8]} {WORDS[(i * 5) % 8]} w{i}", "n": i, "emb": VECS[i]}
        for i in range(N)
    ]
    # Two appends: the table spans superfiles.
    table.append(rows[: N // 2])
    table.append(rows[N // 2 :])
    return conn


def rows_of(t, columns):
    return [tuple(r[c] for c in columns) for r in t.select(columns).to_pylist()]


def test_each_function_gives_its_table_method(db):
    docs = db.open_table("docs")
    cols = ["_id", "n", "score"]
    cases = [
        (
            "SELECT _id, n, score FROM bm25_search('docs', 'body', 'red fox', 6)",
            docs.bm25_search("body", "red fox", 6, projection=cols),
        ),
        (
            "SELECT _id, n, score FROM bm25_search('docs', 'body', 'red fox', 6, 'and')",
            docs.bm25_search("body", "red fox", 6, mode="and", projection=cols),
        ),
        (
            "SELECT _id, n, score FROM vector_search('docs', 'emb', '" + vec_text(VECS[7]) + "', 5)",
            docs.vector_search("emb", VECS[7], 5, projection=cols),
        ),
        (
            "SELECT _id, n, score FROM hybrid_search('docs', 'body', 'blue whale', 'emb', '"
            + vec_text(VECS[3])
            + "', 5)",
            docs.hybrid_search("body", "blue whale", "emb", VECS[3], 5, projection=cols),
        ),
    ]
    for sql, want in cases:
        got = db.query_sql(sql)
        assert rows_of(got, ["_id", "n"]) == rows_of(want, ["_id", "n"]), sql
        assert got.column("score").to_pylist() == pytest.approx(want.column("score").to_pylist()), sql
    # Unranked matches come in no defined order.
    got = db.query_sql("SELECT _id, n FROM token_match('docs', 'body', 'quick brown', 'AND')")
    want = docs.token_match("body", "quick brown", mode="and", projection=["_id", "n"])
    assert sorted(rows_of(got, ["_id", "n"])) == sorted(rows_of(want, ["_id", "n"]))
    got = db.query_sql("SELECT n FROM exact_match('docs', 'body', 'red red red w0')")
    assert got.column("n").to_pylist() == [0]
    # The lean form of a vector search (ids and scores only) and the list form of a query.
    got = db.query_sql("SELECT _id FROM vector_search('docs', 'emb', '[" + vec_text(VECS[11]) + "]', 1)")
    assert got.column("_id").to_pylist() == docs.vector_search("emb", VECS[11], 1).column("_id").to_pylist()
    # Columns keep the table's types; vectors are not among them.
    got = db.query_sql("SELECT * FROM bm25_search('docs', 'body', 'fox', 2)")
    assert got.schema.names == ["_id", "body", "n", "score"]
    assert got.schema.field("body").type == pa.large_utf8()
    assert got.schema.field("score").type == pa.float32()


def test_filters_over_a_ranked_result_fill_up_to_k(db):
    docs = db.open_table("docs")
    every = docs.vector_search("emb", VECS[0], N, projection=["n"]).column("n").to_pylist()
    got = db.query_sql(
        "SELECT n FROM vector_search('docs', 'emb', '" + vec_text(VECS[0]) + "', 3) WHERE n % 2 = 1 AND n > 20"
    )
    # The search widens until 3 rows pass the whole filter, the expression included.
    assert got.column("n").to_pylist() == [n for n in every if n % 2 == 1 and n > 20][:3]
    got = db.query_sql("SELECT n FROM vector_search('docs', 'emb', '" + vec_text(VECS[0]) + "', 3) WHERE n > 30")
    assert got.column("n").to_pylist() == [n for n in every if n > 30][:3]
    ranked = docs.bm25_search("body", "red", N, projection=["n"]).column("n").to_pylist()
    got = db.query_sql("SELECT n FROM bm25_search('docs', 'body', 'red', 2) WHERE n >= 25")
    assert got.column("n").to_pylist() == [n for n in ranked if n >= 25][:2]
    got = db.query_sql(
        "SELECT n FROM hybrid_search('docs', 'body', 'red', 'emb', '" + vec_text(VECS[1]) + "', 4) WHERE n < 0"
    )
    assert got.num_rows == 0


def test_or_of_column_filters_over_a_call(db):
    # An OR of column filters over a call must not fail the statement, and keeps its
    # meaning over the call's rows.
    ranked = db.open_table("docs").bm25_search("body", "red", N, projection=["n"]).column("n").to_pylist()
    cases = [
        ("n < 3 OR n > 35", lambda n: n < 3 or n > 35),
        ("n = 1 OR n = 11 OR n = 21 OR score < 0", lambda n: n in (1, 11, 21)),
        ("(n < 10 OR n >= 30) AND n % 2 = 0", lambda n: (n < 10 or n >= 30) and n % 2 == 0),
    ]
    for where, keep in cases:
        got = db.query_sql(f"SELECT n FROM bm25_search('docs', 'body', 'red', {N}) WHERE {where}")
        assert sorted(got.column("n").to_pylist()) == sorted(n for n in ranked if keep(n)), where


@pytest.mark.parametrize(
    "sql, message",
    [
        ("SELECT * FROM bm25_search()", "bm25_search expects a leading table-name argument"),
        ("SELECT * FROM bm25_search('nosuch', 'body', 'x', 3)", 'search over unknown table "nosuch"'),
        ("SELECT * FROM vector_search('docs', 'emb', '1, x', 3)", "vector_search query vector: cannot parse 'x'"),
        ("SELECT * FROM vector_search('docs', 'emb', '1, 2', 3)", "query vector has 2 dimensions"),
        ("SELECT * FROM hybrid_search('docs', 'body', 'x', 'emb', '1')", "hybrid_search expects 5 arguments"),
    ],
)
def test_bad_calls_raise_value_error(db, sql, message):
    with pytest.raises(ValueError) as info:
        db.query_sql(sql)
    assert message in str(info.value)


def test_each_call_has_the_columns_and_types_of_its_own_table(db):
    # `n` is an integer in docs and text in other: each call of one function is read
    # with its own table's columns, never with the other's types or extra columns.
    other = db.create_table(
        "other",
        pa.schema([("body", pa.large_utf8()), ("n", pa.utf8()), ("tag", pa.int64()), ("emb", pa.list_(pa.float32(), DIM))]),
        korvel.IndexSpec().fts("body").vector("emb", DIM, "cosine"),
    )
    other.append([{"body": "red one", "n": "007", "tag": 1, "emb": VECS[0]},
                  {"body": "red two", "n": "0042", "tag": 2, "emb": VECS[1]},
                  {"body": "red three", "n": "x2", "tag": 3, "emb": VECS[2]}])
    docs_cols = ["_id", "body", "n", "score"]
    other_cols = ["_id", "body", "n", "tag", "score"]
    calls = {
        "bm25_search": ("'body', 'w5'", "'body', 'red'"),
        "vector_search": (f"'emb', '{vec_text(VECS[5])}'", f"'emb', '{vec_text(VECS[0])}'"),
    }
    for fn, (on_docs, on_other) in calls.items():
        call = {"docs": f"{fn}('docs', {on_docs}, 1) d", "other": f"{fn}('other', {on_other}, 3) o"}
        for first, second in (("docs", "other"), ("other", "docs")):
            got = db.query_sql(f"SELECT d.n AS dn, o.n AS o_n FROM {call[first]}, {call[second]} ORDER BY o_n")
            assert got.to_pylist() == [{"dn": 5, "o_n": n} for n in ("0042", "007", "x2")], (fn, first)
            assert (got.schema.field("dn").type, got.schema.field("o_n").type) == (pa.int64(), pa.utf8()), (fn, first)
        both = f"FROM {fn}('docs', {on_docs}, 1) d, {fn}('other', {on_other}, 3) o"
        assert db.query_sql(f"SELECT d.* {both}").schema.names == docs_cols, fn
        assert db.query_sql(f"SELECT o.* {both}").schema.names == other_cols, fn
        assert db.query_sql(f"SELECT o.tag {both} ORDER BY o.tag").column("tag").to_pylist() == [1, 2, 3], fn


def test_the_query_vector_forms_give_one_answer(db):
    # A string of numbers, a list literal, list_value(...) and make_array(...) (numbers
    # of any literal type) name the same vector.
    q = VECS[9]
    forms = [f"'{vec_text(q)}'", f"[{vec_text(q)}]", f"list_value({vec_text(q)})", f"make_array({vec_text(q)})",
             f"MAKE_ARRAY({', '.join(repr(x) for x in q[:-1])}, {q[-1]!r}::FLOAT)"]
    want = db.open_table("docs").vector_search("emb", q, 5, projection=["n", "score"])
    for form in forms:
        got = db.query_sql(f"SELECT n, score FROM vector_search('docs', 'emb', {form}, 5)")
        assert got.column("n").to_pylist() == want.column("n").to_pylist(), form
        assert got.column("score").to_pylist() == pytest.approx(want.column("score").to_pylist(), abs=1e-6), form
        hybrid = db.query_sql(f"SELECT n FROM hybrid_search('docs', 'body', 'red', 'emb', {form}, 5)")
        assert hybrid.column("n").to_pylist() == db.query_sql(
            f"SELECT n FROM hybrid_search('docs', 'body', 'red', 'emb', '{vec_text(q)}', 5)").column("n").to_pylist()
    with pytest.raises(ValueError, match="query vector contains null elements"):
        db.query_sql(f"SELECT n FROM vector_search('docs', 'emb', make_array(NULL, {vec_text(q[1:])}), 5)")
    with pytest.raises(ValueError, match="query vector has 2 dimensions"):
        db.query_sql("SELECT n FROM vector_search('docs', 'emb', make_array(1, 2), 5)")


@pytest.mark.parametrize("builder", ["make_array({})", "[{}]"])
def test_each_text_element_of_a_query_vector_is_one_value_or_null(db, builder):
    # One element is one component: text holding a comma does not split into two, and
    # blank text does not vanish; neither is a number, so the vector holds a null.
    ones = ", ".join(["'1'"] * (DIM - 1))
    for elements in (f"'1,1', {ones[5:]}", f"'  ', {ones}"):
        sql = f"SELECT n FROM vector_search('docs', 'emb', {builder.format(elements)}, 3)"
        with pytest.raises(ValueError, match="query vector contains null elements"):
            db.query_sql(sql)
