"""Deletes and updates from Python: counts, visibility to searches, SQL and a fresh
connection, and the errors a caller can make."""
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import korvel

SCHEMA = pa.schema([("k", pa.int64()), ("body", pa.large_utf8())])


@pytest.fixture
def table(tmp_path):
    db = korvel.connect(str(tmp_path / "cat"))
    t = db.create_table("docs", SCHEMA, korvel.IndexSpec().fts("body"))
    t.append([{"k": i, "body": f"word{i} common"} for i in range(10)])
    return db, t, str(tmp_path / "cat")


def keys(db):
    return db.query_sql("select k from docs order by k").column("k").to_pylist()


def test_delete_and_update_are_seen_everywhere(table):
    db, t, uri = table
    stats = t.delete("k < 3")
    assert (stats.matched, stats.n_tombstoned, stats.n_not_found) == (3, 3, 0)
    assert repr(stats) == "MutationStats(matched=3, n_tombstoned=3, n_not_found=0)"
    assert t.bm25_search("body", "word1", 5).num_rows == 0

    stats = t.update("k = 5", pa.table({"k": [50], "body": ["fresh common"]}, schema=SCHEMA))
    assert stats.matched == 1
    assert t.bm25_search("body", "fresh", 5, projection=["k"]).column("k").to_pylist() == [50]
    assert t.bm25_search("body", "word5", 5).num_rows == 0
    t.update("k = 6", [{"k": 60, "body": "again"}])

    assert keys(db) == [3, 4, 7, 8, 9, 50, 60]
    assert keys(korvel.connect(uri)) == [3, 4, 7, 8, 9, 50, 60]
    assert t.delete("k > 1000").matched == 0


@pytest.mark.parametrize(
    "call, kind, text",
    [
        (lambda t: t.update("k > 6", [{"k": 1, "body": "x"}]), ValueError, "cardinality mismatch"),
        (lambda t: t.update("k = 1", []), ValueError, "cardinality mismatch"),
        (lambda t: t.delete("k = = 3"), ValueError, "syntax error"),
        (lambda t: t.delete(" OR ".join(["k = 1"] * 1026)), ValueError, "more than 1024 AND/OR connectives"),
    ],
)
def test_refused_mutations_write_nothing(table, call, kind, text):
    db, t, _ = table
    with pytest.raises(kind, match=text):
        call(t)
    assert keys(db) == list(range(10))


# Crafted predicates read as what their quotes hold: each is refused or touches exactly
# the rows its meaning selects, never the whole table.
@pytest.mark.parametrize(
    "predicate, left",
    [
        ("k > 1 AND $$'$$ IS NOT NULL) OR (1=1 OR $$'$$ IS NULL", "did not open"),
        ("k > 1 AND $q$'$q$ IS NOT NULL) OR (1=1 OR $q$'$q$ IS NULL", "did not open"),
        ("k > 1 AND E'\\'' IS NOT NULL) OR (1=1 OR E'\\'' IS NULL", "did not open"),
        ("k > 1 /* ) OR (1=1 */", "comment"),
        ("k > 1 -- ) OR (1=1", "comment"),
        ("k > 1; DELETE FROM docs", "statement separator"),
        ("k > 1 LIMIT 1", "not exactly one expression"),
        ('"k) OR (1=1" > 1', "k\\) OR \\(1=1"),
        ("k > 1 OR body = $$') OR (1=1 --$$", [0, 1]),
        ("k > 1 OR body = E'\\') OR (1=1 --'", [0, 1]),
        ("k > 1 OR body = 'x'') OR (''1''=''1'", [0, 1]),
        ("k > 1 AND body <> $$;$$ AND body <> $t$)$t$", [0, 1]),
    ],
)
def test_crafted_predicates_delete_what_they_read(table, predicate, left):
    db, t, _ = table
    if isinstance(left, str):
        with pytest.raises(ValueError, match=left):
            t.delete(predicate)
        assert keys(db) == list(range(10))
        with pytest.raises(ValueError, match=left):
            t.update(predicate, [{"k": 99, "body": "x"}] * 8)
        assert keys(db) == list(range(10))
    else:
        assert t.delete(predicate).matched == 10 - len(left)
        assert keys(db) == left


def test_memory_tables_refuse_mutations():
    t = korvel.connect("memory://").create_table("d", SCHEMA, korvel.IndexSpec())
    t.append([{"k": 1, "body": "a"}])
    with pytest.raises(RuntimeError, match="requires durable storage"):
        t.delete("k = 1")


def test_a_predicate_may_name_a_column_another_connection_just_added(table):
    db, t, root = table
    other = korvel.connect(root).open_table("docs")  # opened before the column exists
    t.append([{"k": 10, "body": "word10 common", "tag": "late"}])
    assert other.delete("tag = 'late'").matched == 1
    assert keys(db) == list(range(10))


def test_frames_with_missing_values_append_and_update(table):
    """A frame's NaN, None, NA and NaT are nulls, in an append and in an update alike;
    a column the table lacks is added with pyarrow's type."""
    db, t, uri = table
    t.append(pd.DataFrame({"k": pd.array([10, None], dtype="Int64"), "body": ["ten common", None],
                           "x": [np.nan, 1.5]}))
    assert t.schema().field("x").type == pa.float64()
    got = db.query_sql("select k, body, x from docs where k is null or k >= 10 order by k nulls last").to_pylist()
    assert got == [{"k": 10, "body": "ten common", "x": None}, {"k": None, "body": None, "x": 1.5}]

    stats = t.update("k = 3", pd.DataFrame({"k": [30], "body": [pd.NA], "x": [np.nan]}))
    assert stats.matched == 1
    assert db.query_sql("select k, body, x from docs where k = 30").to_pylist() == [{"k": 30, "body": None, "x": None}]
    assert 3 not in keys(korvel.connect(uri))
