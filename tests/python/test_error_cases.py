"""The refusals of the Python API in one table: the exception class and text each bad
call raises, and that nothing was written by it."""
import datetime
import re

import pyarrow as pa
import pytest

import korvel

SCHEMA = pa.schema([("k", pa.int64()), ("body", pa.large_utf8()), ("emb", pa.list_(pa.float32(), 16))])
SPEC = korvel.IndexSpec().fts("body").vector("emb", 16, "cosine")


def v(*head):
    """A query vector of the column's dimension starting with `head`."""
    return list(head) + [0.25] * (16 - len(head))
NOT_JSON = object()


@pytest.fixture
def env(tmp_path):
    db = korvel.connect(str(tmp_path / "cat"))
    table = db.create_table("t", SCHEMA, SPEC)
    table.append([{"k": i, "body": f"word{i} common", "emb": v(1.0, float(i))} for i in range(5)])
    return db, table


def create_with(spec):
    return lambda db, t: db.create_table("fresh", SCHEMA, spec)


CASES = [
    # connect()
    ("cold_fetch_mode", lambda db, t: korvel.connect("memory://", cold_fetch_mode="Sometimes"), ValueError,
     "unknown cold_fetch_mode \"sometimes\"; use 'hybrid_with_prefetch', 'range_only', or "
     "'lazy_foreground_with_background_fill'"),
    ("validate not bool", lambda db, t: korvel.connect("memory://", validate=1), TypeError, "argument 'validate': "),
    ("second positional", lambda db, t: korvel.connect("memory://", {}), TypeError, None),
    ("storage_options value", lambda db, t: korvel.connect("memory://", storage_options={"region": 1}), TypeError,
     "argument 'storage_options': "),
    ("negative budget", lambda db, t: korvel.connect("memory://", cache_budget_bytes=-1), OverflowError, None),
    ("unknown scheme", lambda db, t: korvel.connect("ftp://host/x"), RuntimeError,
     "unsupported catalog URI scheme: ftp://host/x"),
    # Connection
    ("no constructor", lambda db, t: korvel.Connection(), TypeError, None),
    ("purge None", lambda db, t: db.drop_table("t", None), TypeError, "argument 'purge': "),
    ("indexes not IndexSpec", lambda db, t: db.create_table("x", SCHEMA, {"fts": "body"}), TypeError,
     "argument 'indexes': "),
    ("open missing", lambda db, t: db.open_table("nope"), KeyError, "open_table(nope): nope"),
    ("create existing", lambda db, t: db.create_table("t", SCHEMA, SPEC), ValueError, "create_table(t): t"),
    ("schema id negative", lambda db, t: db.schema("t", expected_schema_id=-1), OverflowError, None),
    ("schema id too big", lambda db, t: db.schema("t", expected_schema_id=2**32), OverflowError, None),
    ("patch not an object", lambda db, t: db.schema("t", [1, 2]), ValueError,
     "schema patch: schema patch is not an object"),
    ("patch bad type", lambda db, t: db.schema("t", {"fields": [{"name": "x", "type": "int"}]}), ValueError,
     "schema patch: unknown field type 'int'"),
    ("patch json refuses", lambda db, t: db.schema("t", {"x": NOT_JSON}), TypeError, "not JSON serializable"),
    ("patch NaN", lambda db, t: db.schema("t", {"max_fields": float("nan")}), ValueError, "schema patch: "),
    ("sql write", lambda db, t: db.query_sql("DELETE FROM t"), ValueError, None),
    ("sql two statements", lambda db, t: db.query_sql("SELECT 1; SELECT 2"), ValueError, None),
    # IndexSpec, checked when the table is created
    ("stopwords", create_with(korvel.IndexSpec().fts("body", stopwords="English")), ValueError,
     'IndexSpec.fts: unknown stopwords "English" (valid: "english")'),
    ("stemmer", create_with(korvel.IndexSpec().fts("body", stemmer="porter")), ValueError,
     'IndexSpec.fts: unknown stemmer "porter" (valid: "english")'),
    ("lone k1", create_with(korvel.IndexSpec().fts("body", k1=1.5)), ValueError,
     "IndexSpec.fts: pass k1 and b together, or neither"),
    ("metric", create_with(korvel.IndexSpec().vector("emb", 16, "EUCLID")), ValueError,
     "unknown metric \"euclid\"; use 'cosine', 'l2sq', or 'negdot'"),
    ("stopwords before metric",
     create_with(korvel.IndexSpec().fts("body", stopwords="x").vector("emb", 16, "euclid")), ValueError,
     'unknown stopwords "x"'),
    ("fts on a number", create_with(korvel.IndexSpec().fts("k")), ValueError,
     'FTS column "k" must be LargeUtf8; found Int64'),
    ("analyzer", create_with(korvel.IndexSpec().fts("body", analyzer="whitespace")), ValueError, "whitespace"),
    ("stored None", lambda db, t: korvel.IndexSpec().fts("body", stored=None), TypeError, "argument 'stored': "),
    ("negative dim", lambda db, t: korvel.IndexSpec().vector("emb", -1, "cosine"), OverflowError, None),
    ("k1 not a number", lambda db, t: korvel.IndexSpec().fts("body", k1="high", b=0.5), TypeError,
     "argument 'k1': "),
    # Table searches
    ("no Table constructor", lambda db, t: korvel.Table(), TypeError, None),
    ("mode", lambda db, t: t.bm25_search("body", "word1", 3, "xor"), ValueError,
     "mode must be 'or' or 'and', got \"xor\""),
    ("filter half", lambda db, t: t.vector_search("emb", v(1), 3, filter_column="body"), ValueError,
     "filter_column and filter_query must be provided together"),
    ("query vector NaN", lambda db, t: t.vector_search("emb", v(1, float("nan")), 3), ValueError,
     "query holds a non-finite value at position 1"),
    ("ids vector inf", lambda db, t: t.vector_search_ids("emb", v(float("inf")), 3), ValueError,
     "query holds a non-finite value at position 0"),
    ("hybrid vector -inf", lambda db, t: t.hybrid_search("body", "x", "emb", v(0, 0, 0, float("-inf")), 3),
     ValueError, "vector_query holds a non-finite value at position 3"),
    ("vector as str", lambda db, t: t.vector_search("emb", "1,0,0,0", 3), TypeError, "argument 'query': "),
    ("wrong dimension", lambda db, t: t.vector_search("emb", [1.0, 0.0], 3), ValueError, None),
    # Appends
    ("dict not rows", lambda db, t: t.append({"k": 1}), AttributeError, "to_dict"),
    ("tuple not rows", lambda db, t: t.append(({"k": 1},)), AttributeError, "to_dict"),
    ("NaN in rows", lambda db, t: t.append([{"k": 9, "body": "x", "ratio": float("nan")}]), ValueError,
     "column `ratio` is new and the row carries a value no document can spell"),
    ("new column only typed", lambda db, t: t.append([{"k": 9, "when": datetime.date(2024, 1, 2)}]), ValueError,
     "column `when` is new and the row carries a value no document can spell; add the column with a schema "
     "write first, or send a value the document path carries"),
    ("number into text", lambda db, t: t.append(pa.table({"k": [9], "body": [7]})), ValueError, None),
    ("unsafe cast", lambda db, t: t.append([{"k": 1.5, "body": b"raw"}]), ValueError, "rows: ArrowInvalid: "),
    # Deletes and updates
    ("predicate not str", lambda db, t: t.delete(3), TypeError, "argument 'predicate': "),
    ("predicate syntax", lambda db, t: t.delete("k >< 3"), ValueError, 'invalid predicate "k >< 3": '),
    ("predicate unknown column", lambda db, t: t.update("nope = 1", [{"k": 1}]), ValueError,
     'invalid predicate "nope = 1": '),
    ("predicate cap", lambda db, t: t.delete(" OR ".join(["k = 1"] * 1026)), ValueError,
     "predicate has more than 1024 AND/OR connectives"),
    ("update count", lambda db, t: t.update("k < 2", [{"k": 0, "body": "y", "emb": v(1)}]), ValueError,
     "cardinality"),
    # Maintenance
    ("gc negative", lambda db, t: t.gc(-5), ValueError, None),
    ("gc NaN", lambda db, t: t.gc(float("nan")), ValueError, None),
    ("gc inf", lambda db, t: t.gc(float("inf")), ValueError, None),
    ("gc not a number", lambda db, t: t.gc("soon"), TypeError, None),
    ("reindex mode", lambda db, t: t.reindex_plan(korvel.ReindexOptions(mode="Sideways")), ValueError,
     "unknown reindex mode \"sideways\"; use 'auto', 'rewrite', or 'reanalyze'"),
    ("reindex options type", lambda db, t: t.index_staleness("rewrite"), TypeError, "argument 'options': "),
    ("reindex options positional", lambda db, t: korvel.ReindexOptions("rewrite"), TypeError, None),
    ("report constructor", lambda db, t: korvel.GcReport(), TypeError, None),
]


@pytest.mark.parametrize("call,exc,text", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_error_cases(env, call, exc, text):
    db, table = env
    with pytest.raises(exc, match=re.escape(text) if text else None):
        call(db, table)
    # Nothing a refused call did is visible.
    assert db.list_tables() == ["t"]
    assert table.count("body", "common") == 5
    assert db.open_table("t").schema().names == ["k", "body", "emb"]
