"""Every Connection and Table method on each backend (memory, a local path, S3 on moto),
fed with each data shape, and the searches equal to what the engine's SQL table
functions return for the same table."""
import math
import random

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import korvel

DIM = 16
SCHEMA = pa.schema([("k", pa.int64()), ("body", pa.large_utf8()), ("emb", pa.list_(pa.float32(), DIM))])
SPEC = korvel.IndexSpec().fts("body").vector("emb", DIM, "cosine")


def vec(i):
    rnd = random.Random(i)
    v = [rnd.gauss(0, 1) for _ in range(DIM)]
    n = math.sqrt(sum(x * x for x in v))
    return [x / n for x in v]


def rows(first, count):
    return [
        {"k": i, "body": f"{'red' if i % 2 else 'blue'} fish number{i}", "emb": vec(i)}
        for i in range(first, first + count)
    ]


# One append of each shape the API accepts, each of four rows.
SHAPES = [
    lambda r: pa.Table.from_pylist(r, schema=SCHEMA),
    lambda r: pa.RecordBatch.from_pylist(r, schema=SCHEMA),
    lambda r: pd.DataFrame(r),
    lambda r: r,
]


@pytest.fixture(params=["memory", "local", "s3"])
def backend(request, tmp_path):
    if request.param == "memory":
        return request.param, "memory://", None
    if request.param == "local":
        return request.param, str(tmp_path / "cat"), None
    uri, options = request.getfixturevalue("s3_catalog")
    return request.param, uri, options


def sql_ids(db, call):
    return db.query_sql(f"SELECT _id FROM {call}").column("_id").to_pylist()


def test_every_method_on_every_backend(backend):
    kind, uri, options = backend
    db = korvel.connect(uri, storage_options=options)
    db.create_database()
    assert db.list_tables() == []
    table = db.create_table("fish", SCHEMA, SPEC)
    for n, shape in enumerate(SHAPES):
        table.append(shape(rows(4 * n, 4)))
    table.append_named(rows(16, 4), "Batch #5")
    table.append([])  # empty input writes nothing
    assert db.list_tables() == ["fish"]
    assert table.schema().names == ["k", "body", "emb"]
    assert db.schema("fish")["schema_id"] >= 1

    # The searches, each equal to the engine's own table function over the same table.
    assert table.count("body", "red") == 10
    bm25 = table.bm25_search("body", "red number3", 5)
    assert bm25.column_names == ["_id", "score"]
    assert bm25.column("_id").to_pylist() == sql_ids(db, "bm25_search('fish', 'body', 'red number3', 5)")
    assert table.bm25_search("body", "number3", 1, projection=["k"]).column("k").to_pylist() == [3]
    red = table.token_match("body", "red", projection=["k"]).column("k").to_pylist()
    assert sorted(red) == list(range(1, 20, 2))
    assert table.exact_match("body", "red fish number7", projection=["k"]).column("k").to_pylist() == [7]
    near = table.vector_search("emb", vec(6), 3, projection=["k", "score"])
    assert near.column("k").to_pylist()[0] == 6
    assert table.vector_search("emb", vec(6), 3).column("_id").to_pylist() == sql_ids(
        db, f"vector_search('fish', 'emb', '{', '.join(map(str, vec(6)))}', 3)"
    )
    filtered = table.vector_search("emb", vec(6), 3, "body", "red", "or", ["k"]).column("k").to_pylist()
    assert filtered and all(k % 2 == 1 for k in filtered)
    ids = table.vector_search_ids("emb", vec(6), 3)
    assert ids.dtype == np.uint8 and ids.shape == (3, 16)
    as_ints = [int.from_bytes(bytes(row), "big", signed=True) for row in ids]
    assert as_ints == [int(d) for d in table.vector_search("emb", vec(6), 3).column("_id").to_pylist()]
    hybrid = table.hybrid_search("body", "number6", "emb", vec(6), 3, projection=["k"])
    assert hybrid.column("k").to_pylist()[0] == 6
    assert db.query_sql("SELECT count(*) AS n FROM fish").column("n").to_pylist() == [20]

    # Reopened through the catalog, the table holds the same rows.
    again = db.open_table("fish")
    assert again.count("body", "fish") == 20

    if kind == "memory":
        # Writes that need durable storage, and maintenance, are refused.
        with pytest.raises(RuntimeError, match="requires durable storage"):
            table.delete("k = 1")
        with pytest.raises(RuntimeError, match="gc requires a storage backend"):
            table.gc(3600)
        with pytest.raises(ValueError, match=r"reindex requires durable storage \(not memory:// or a hosted table\)"):
            table.index_staleness()
    else:
        deleted = table.delete("k = 1 OR k = 2")
        assert (deleted.matched, deleted.n_tombstoned) == (2, 2)
        updated = table.update("k = 3", [{"k": 3, "body": "green fish number3", "emb": vec(3)}])
        assert updated.matched == 1
        assert table.count("body", "green") == 1 and table.count("body", "fish") == 18
        assert repr(table.gc(3600)).startswith("GcReport(bytes_freed=")
        assert table.index_staleness().is_current
        assert table.reindex_plan() == []
        # A second connection sees every write.
        other = korvel.connect(uri, storage_options=options).open_table("fish")
        assert other.count("body", "fish") == 18

    db.drop_table("fish")
    assert db.list_tables() == []
    with pytest.raises(KeyError):
        db.open_table("fish")


def test_schema_patches_merge_or_create(backend):
    _, uri, options = backend
    db = korvel.connect(uri, storage_options=options)
    # A missing table with an expected version is a conflict; without one the patch makes it.
    with pytest.raises(korvel.ConflictError, match="the schema is at version 0, not 2"):
        db.schema("notes", {"fields": [{"name": "t", "type": "large_utf8"}]}, 2)
    doc = db.schema("notes", {"fields": [{"name": "t", "type": "large_utf8", "index": {"kind": "fts"}}]})
    assert [f["name"] for f in doc["fields"]] == ["t"]
    notes = db.open_table("notes")
    notes.append([{"t": "hello there"}])
    assert notes.count("t", "hello") == 1
    # On a table that exists the patch merges, compare-and-set on the version.
    version = doc["schema_id"]
    doc = db.schema("notes", {"fields": [{"name": "n", "type": "i64"}]}, version)
    assert [f["name"] for f in doc["fields"]] == ["t", "n"] and doc["schema_id"] == version + 1
    assert db.schema("notes", expected_schema_id=12345) == doc  # no patch: the id is not used
    with pytest.raises(korvel.ConflictError, match="re-read it and resubmit"):
        db.schema("notes", {"fields": [{"name": "m", "type": "i64"}]}, version)
    assert db.open_table("notes").schema().names == ["t", "n"]
