import pyarrow as pa
import pytest

import korvel

READ_ONLY = "query_sql is read-only; writes go through the table's append / update / delete API"
ONE_STATEMENT = "query_sql runs exactly one SQL statement"
SCHEMA = pa.schema([("id", pa.int64()), ("name", pa.utf8())])


@pytest.fixture(params=["memory", "local"])
def db(request, tmp_path):
    uri = "memory://" if request.param == "memory" else str(tmp_path / "cat")
    conn = korvel.connect(uri)
    conn.create_table("orders", SCHEMA, korvel.IndexSpec())
    return conn


def test_select_without_tables_returns_a_pyarrow_table(db):
    got = db.query_sql("SELECT 1 AS one, 'x' AS s;")
    assert isinstance(got, pa.Table)
    assert got.column_names == ["one", "s"]
    assert got.to_pylist() == [{"one": 1, "s": "x"}]


def test_empty_table_gives_empty_result_with_columns(db):
    got = db.query_sql("SELECT id, name FROM orders")
    assert got.num_rows == 0
    assert got.schema.names == ["id", "name"]
    assert all(not (f.metadata or {}).get(b"PARQUET:field_id") for f in got.schema)


@pytest.mark.parametrize(
    "sql, message",
    [
        ("", ONE_STATEMENT),
        ("SELECT 1; SELECT 2", ONE_STATEMENT),
        ("INSERT INTO orders VALUES (1, 'a')", READ_ONLY),
        ("DROP TABLE orders", READ_ONLY),
        ("EXPLAIN DELETE FROM orders", READ_ONLY),
    ],
)
def test_refused_statements_raise_value_error(db, sql, message):
    with pytest.raises(ValueError) as info:
        db.query_sql(sql)
    assert str(info.value) == "query_sql: " + message


def test_unknown_table_is_a_query_error_not_a_missing_key(db):
    with pytest.raises(ValueError, match="^query_sql: .*nosuch"):
        db.query_sql("SELECT * FROM nosuch")


def test_sql_must_be_text(db):
    with pytest.raises(TypeError):
        db.query_sql(1)
