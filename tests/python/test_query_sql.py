import glob
import os
import re
import subprocess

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


FILE_REFUSAL = "query_sql reads only the catalog's tables; files and URLs are out of its reach ("
EXTENSION_REFUSAL = "query_sql loads no extensions; "


@pytest.mark.parametrize(
    "sql, error, prefix",
    [
        ("INSERT INTO orders VALUES (1, 'a')", ValueError, READ_ONLY),
        ("WITH x AS (SELECT 1) INSERT INTO orders SELECT 5, 'e' FROM x", ValueError, READ_ONLY + " ("),
        ("SET threads = 1", ValueError, READ_ONLY),
        ("LOAD httpfs", ValueError, READ_ONLY),
        ("SUMMARIZE orders", ValueError, READ_ONLY + " ("),
        ("SELECT * FROM read_csv('/etc/passwd')", ValueError, FILE_REFUSAL + "Permission Error"),
        ("SELECT * FROM read_parquet('/tmp/korvel-none.parquet')", ValueError, FILE_REFUSAL),
        ("SELECT * FROM 'https://example.com/x.parquet'", ValueError, FILE_REFUSAL),
        ("SELECT * FROM sqlite_scan('/tmp/x.db', 't')", ValueError, EXTENSION_REFUSAL),
        ("SELECT * FROM duckdb_extensions()", ValueError, EXTENSION_REFUSAL),
        # A sort past the budget: the engine may not spill to disk, so the budget refuses it.
        ("SELECT * FROM range(30000000) r ORDER BY random()", korvel.ConnectionMemoryBudgetError,
         "during SQL query, "),
    ],
)
def test_each_refusal_has_its_own_kind_and_message(tmp_path, sql, error, prefix):
    conn = korvel.connect(str(tmp_path / "cat"), connection_memory_budget_bytes=64 << 20)
    conn.create_table("orders", SCHEMA, korvel.IndexSpec())
    with pytest.raises(Exception) as info:
        conn.query_sql(sql)
    assert type(info.value) is error, str(info.value)
    assert str(info.value).startswith("query_sql: " + prefix), str(info.value)


def test_a_statement_over_the_budget_offers_no_setting_to_change(tmp_path):
    conn = korvel.connect(str(tmp_path / "cat"), connection_memory_budget_bytes=64 << 20)
    with pytest.raises(korvel.ConnectionMemoryBudgetError) as info:
        conn.query_sql("SELECT * FROM range(30000000) r ORDER BY random()")
    message = str(info.value)
    assert message.startswith("query_sql: during SQL query, over connection memory budget: requested "), message
    assert "\n" not in message and "SET " not in message and "temp_directory" not in message, message


def test_strings_and_aggregates_the_engine_builds_count_against_the_budget(tmp_path):
    # Vectors and string heaps come from the engine's default allocator, outside its
    # buffer manager: a string or a string aggregate larger than the budget is refused as
    # over budget, not built, and statements that fit run before and after.
    conn = korvel.connect(str(tmp_path / "cat"), connection_memory_budget_bytes=24 << 20)
    t = conn.create_table("t", pa.schema([("k", pa.int64()), ("s", pa.large_utf8())]), korvel.IndexSpec())
    for start in range(0, 200_000, 25_000):  # each append fits the budget; their text together does not
        rows = range(start, start + 25_000)
        t.append(pa.table({"k": pa.array(rows, pa.int64()),
                           "s": pa.array([f"{i:08d}" + "y" * 120 for i in rows], pa.large_utf8())}))
    assert conn.query_sql("SELECT count(*) AS c FROM t WHERE s LIKE '%7y%'").column("c").to_pylist() == [20_000]
    for sql in ("SELECT length(repeat('x', 2000000000)) AS n",
                "SELECT length(string_agg(s, ',')) AS n FROM t",
                "SELECT length(string_agg(repeat('x', 1000), ',')) AS n FROM range(100000)"):
        with pytest.raises(korvel.ConnectionMemoryBudgetError) as info:
            conn.query_sql(sql)
        assert str(info.value).startswith("query_sql: during SQL query, over connection memory budget: "), sql
    got = conn.query_sql("SELECT length(string_agg(s, ',')) AS n FROM t WHERE k < 1000").to_pylist()
    assert got == [{"n": 1000 * 128 + 999}]


def test_explain_analyze_runs_a_query_and_refuses_a_write(db):
    db.open_table("orders").append(pa.table({"id": [1, 2], "name": ["a", "b"]}, schema=SCHEMA))
    for sql in ["EXPLAIN ANALYZE SELECT count(*) FROM orders", "explain analyze SELECT id FROM orders"]:
        assert db.query_sql(sql).num_rows >= 1, sql
    for sql in ["EXPLAIN ANALYZE DELETE FROM orders", "EXPLAIN ANALYZE INSERT INTO orders VALUES (3, 'c')"]:
        with pytest.raises(ValueError) as info:
            db.query_sql(sql)
        assert str(info.value) == "query_sql: " + READ_ONLY, sql
    assert db.query_sql("SELECT count(*) AS n FROM orders").to_pylist() == [{"n": 2}]


def test_describe_and_show_answer_from_the_catalogs_tables(db):
    db.create_table("lines", SCHEMA, korvel.IndexSpec())
    db.open_table("orders").append(pa.table({"id": [1, 2], "name": ["a", "b"]}, schema=SCHEMA))
    assert db.query_sql("SHOW TABLES").to_pylist() == [{"name": "lines"}, {"name": "orders"}]
    for sql in ["DESCRIBE orders", "SHOW orders", "describe main.orders"]:
        got = db.query_sql(sql)
        assert [r["column_name"] for r in got.to_pylist()][-2:] == ["id", "name"], sql
        assert [r["column_type"] for r in got.to_pylist()][-2:] == ["BIGINT", "VARCHAR"], sql
    got = db.query_sql("DESCRIBE SELECT name, id + 1 AS n FROM orders")
    assert [r["column_name"] for r in got.to_pylist()] == ["name", "n"]
    assert db.query_sql("EXPLAIN DESCRIBE orders").num_rows >= 1
    with pytest.raises(ValueError, match="nosuch"):
        db.query_sql("DESCRIBE nosuch")


def test_unknown_table_is_a_query_error_not_a_missing_key(db):
    with pytest.raises(ValueError, match="^query_sql: .*nosuch"):
        db.query_sql("SELECT * FROM nosuch")


def test_sql_must_be_text(db):
    with pytest.raises(TypeError):
        db.query_sql(1)


def _few_valued_rows(start, values):
    return pa.table({"id": pa.array(range(start, start + 300), pa.int64()),
                     "name": pa.array([values[i % len(values)] for i in range(300)], pa.utf8())}, schema=SCHEMA)


def test_few_valued_strings_answer_alike_in_every_superfile_encoding(tmp_path):
    # Three superfiles of a column with few values in each: short values (stored as a
    # dictionary), long ones (their dictionary outgrows its page: stored plain), and
    # short ones with deleted rows (read row by row). Then a superfile of many values.
    conn = korvel.connect(str(tmp_path / "cat"))
    t = conn.create_table("orders", SCHEMA, korvel.IndexSpec())
    long_values = [f"{i:03d}" + "x" * 300 for i in range(200)]
    batches = [_few_valued_rows(0, ["b", None, "a", "c"]), _few_valued_rows(300, long_values),
               _few_valued_rows(600, ["c", "d", "", "a", "e"])]
    for b in batches:
        t.append(b)
    t.delete("id >= 610 AND id < 640")
    live = [r for b in batches for r in b.to_pylist() if not 610 <= r["id"] < 640]

    def check(rows):
        got = conn.query_sql("SELECT id, name FROM orders ORDER BY id")
        assert got.schema.field("name").type == pa.utf8()
        assert got.to_pylist() == rows
        counts = {}
        for r in rows:
            counts[r["name"]] = counts.get(r["name"], 0) + 1
        grouped = conn.query_sql("SELECT name, count(*) AS n FROM orders GROUP BY name")
        assert {r["name"]: r["n"] for r in grouped.to_pylist()} == counts
        some = conn.query_sql(f"SELECT id FROM orders WHERE name IN ('a', '{long_values[7]}') ORDER BY id")
        assert some.column("id").to_pylist() == [r["id"] for r in rows if r["name"] in ("a", long_values[7])]
        assert conn.query_sql("SELECT max(name) AS m FROM orders").column("m").to_pylist() == [
            max(r["name"] for r in rows if r["name"] is not None)]
        # A function of the column (evaluated once per dictionary value) and its nulls.
        upper = conn.query_sql("SELECT id, upper(name) AS u FROM orders WHERE name LIKE '%a%' OR name IS NULL ORDER BY id")
        assert upper.to_pylist() == [{"id": r["id"], "u": r["name"] and r["name"].upper()}
                                     for r in rows if r["name"] is None or "a" in r["name"]]

    check(live)
    many = pa.table({"id": pa.array(range(900, 1200), pa.int64()),
                     "name": pa.array([f"n{i}" for i in range(300)], pa.utf8())}, schema=SCHEMA)
    t.append(many)
    check(live + many.to_pylist())


def test_few_and_many_valued_numbers_answer_alike_through_their_dictionaries(tmp_path):
    # Two superfiles: numbers of few values (each stored as a dictionary) and, in the
    # second, `amount` of many values (its dictionary fills its page and the chunk goes on
    # in plain pages). Whole reads, groups and pushed filters must give the stored values.
    import datetime
    import decimal

    import pyarrow.parquet as pq

    schema = pa.schema([("id", pa.int64()), ("qty", pa.int32()), ("day", pa.date32()),
                        ("price", pa.decimal128(15, 2)), ("amount", pa.float64())])
    conn = korvel.connect(str(tmp_path / "cat"))
    t = conn.create_table("items", schema, korvel.IndexSpec())

    def rows(start, amounts):
        return [{"id": i, "qty": None if i % 11 == 3 else i % 7,
                 "day": datetime.date(1995, 1, 1) + datetime.timedelta(days=i % 20),
                 "price": None if i % 13 == 5 else decimal.Decimal(i % 9) / 4, "amount": amounts(i)}
                for i in range(start, start + 5000)]

    live = rows(0, lambda i: float(i % 5)) + rows(5000, lambda i: i * 0.5)
    for start in (0, 5000):
        t.append(pa.Table.from_pylist(live[start:start + 5000], schema=schema))

    # The bodies hold what is meant: dictionaries, one fallen back to plain pages, plain ids.
    files = sorted(glob.glob(str(tmp_path / "cat" / "items-*" / "data" / "*.sf.parquet")))
    assert len(files) == 2
    for f in files:
        md = pq.read_metadata(f)
        names = md.schema.names
        for g in range(md.num_row_groups):
            chunk = {names[c]: md.row_group(g).column(c) for c in range(md.num_columns)}
            for name in ("qty", "day", "price", "amount"):
                assert chunk[name].has_dictionary_page, name
            assert not chunk["_id"].has_dictionary_page
    many = pq.read_metadata(files[1]).row_group(0).column(pq.read_metadata(files[1]).schema.names.index("amount"))
    assert "PLAIN" in many.encodings

    got = conn.query_sql("SELECT id, qty, day, price, amount FROM items ORDER BY id")
    assert got.to_pylist() == live
    groups = conn.query_sql("SELECT qty, count(*) AS n, sum(amount) AS s FROM items GROUP BY qty").to_pylist()
    want = {}
    for r in live:
        n, s = want.get(r["qty"], (0, 0.0))
        want[r["qty"]] = (n + 1, s + r["amount"])
    assert {r["qty"]: (r["n"], r["s"]) for r in groups} == want
    cases = [("qty = 3", lambda r: r["qty"] == 3),
             ("qty IS NULL", lambda r: r["qty"] is None),
             ("day BETWEEN DATE '1995-01-05' AND DATE '1995-01-07'",
              lambda r: datetime.date(1995, 1, 5) <= r["day"] <= datetime.date(1995, 1, 7)),
             ("price > 1.5 AND amount < 3000", lambda r: r["price"] is not None and r["price"] > decimal.Decimal("1.5")
              and r["amount"] < 3000),
             ("amount IN (2.0, 4000.5, 7777.0)", lambda r: r["amount"] in (2.0, 4000.5, 7777.0))]
    for where, keep in cases:
        ids = conn.query_sql(f"SELECT id FROM items WHERE {where} ORDER BY id").column("id").to_pylist()
        assert ids == [r["id"] for r in live if keep(r)], where


def test_decimals_answer_alike_whole_read_and_with_deleted_rows(tmp_path):
    # Decimals of up to 18 digits are scanned in 64 bits, wider ones in 128; a superfile
    # with deleted rows is read row by row. Every path must give the stored values.
    import decimal

    schema = pa.schema([("id", pa.int64()), ("price", pa.decimal128(15, 2)), ("big", pa.decimal128(30, 2))])
    conn = korvel.connect(str(tmp_path / "cat"))
    t = conn.create_table("prices", schema, korvel.IndexSpec())

    def rows(start):
        out = []
        for i in range(start, start + 400):
            price = None if i % 13 == 5 else decimal.Decimal(((i * 7919) % 20011) - 10000) / 100
            out.append({"id": i, "price": price, "big": decimal.Decimal(i) * 10**20 + decimal.Decimal("0.25")})
        return out

    batches = [rows(0), rows(400)]
    for b in batches:
        t.append(pa.Table.from_pylist(b, schema=schema))
    t.delete("id >= 450 AND id < 470")
    live = [r for b in batches for r in b if not 450 <= r["id"] < 470]
    got = conn.query_sql("SELECT id, price, big FROM prices ORDER BY id")
    assert got.schema.field("price").type == pa.decimal128(15, 2)
    assert got.to_pylist() == live
    prices = [r["price"] for r in live if r["price"] is not None]
    agg = conn.query_sql("SELECT sum(price) AS s, min(price) AS lo, max(price) AS hi, count(price) AS n, "
                         "sum(big) AS b FROM prices").to_pylist()[0]
    assert (agg["s"], agg["lo"], agg["hi"], agg["n"]) == (sum(prices), min(prices), max(prices), len(prices))
    assert agg["b"] == sum(r["big"] for r in live)
    cheap = conn.query_sql("SELECT id FROM prices WHERE price < -99.5 ORDER BY price, id").column("id").to_pylist()
    assert cheap == [r["id"] for r in sorted((r for r in live if r["price"] is not None and r["price"] < decimal.Decimal("-99.5")),
                                             key=lambda r: (r["price"], r["id"]))]


def test_negative_nan_is_above_every_number_in_queries_and_deletes(tmp_path):
    # x86 gives `inf - inf` a negative NaN: IEEE total order makes it a superfile's
    # minimum, while SQL orders every NaN above every number.
    import numpy as np

    neg_nan = np.array([0xFFF8000000000000], dtype=np.uint64).view(np.float64)[0]
    assert np.isnan(neg_nan) and np.signbit(neg_nan)
    conn = korvel.connect(str(tmp_path / "cat"))
    schema = pa.schema([("k", pa.int64()), ("f", pa.float64())])
    t = conn.create_table("t", schema, korvel.IndexSpec())
    t.append(pa.table({"k": [1, 2], "f": pa.array(np.array([1.0, neg_nan]))}, schema=schema))
    t.append(pa.table({"k": [3], "f": [5.0]}, schema=schema))
    t.append(pa.table({"k": [4], "f": [2.0]}, schema=schema))
    for op in (">", ">="):
        got = conn.query_sql(f"SELECT k FROM t WHERE f {op} 3 ORDER BY k")
        assert got.column("k").to_pylist() == [2, 3], op
    assert t.delete("f > 3").matched == 2
    assert conn.query_sql("SELECT k FROM t ORDER BY k").column("k").to_pylist() == [1, 4]


@pytest.mark.parametrize(
    "names, message",
    [
        (["k", "_ID"], 'column name "_ID" differs from "_id" only in case'),
        (["v", "V"], 'column name "V" differs from "v" only in case'),
        (["body", "Score"], 'column name "Score" is reserved for the score of search results'),
        (["v", "v"], "duplicate column name: v"),
    ],
)
def test_names_sql_cannot_tell_apart_are_refused_at_create_and_patch(tmp_path, names, message):
    conn = korvel.connect(str(tmp_path / "cat"))
    schema = pa.schema([(n, pa.large_utf8() if n == "body" else pa.int64()) for n in names])
    with pytest.raises(ValueError, match=re.escape(message)):
        conn.create_table("t", schema, korvel.IndexSpec())
    conn.create_table("u", pa.schema([(names[0], pa.large_utf8() if names[0] == "body" else pa.int64())]),
                      korvel.IndexSpec())
    if names[1] != names[0]:
        with pytest.raises(ValueError, match=re.escape(message)):
            conn.schema("u", {"fields": [{"name": names[1], "type": "int64"}]})
        # A new column an append brings is held to the same rule.
        with pytest.raises(ValueError, match=re.escape(message)):
            conn.open_table("u").append([{names[0]: None, names[1]: 1}])


def test_a_stored_table_whose_names_collide_is_refused_by_sql(tmp_path):
    # A table written before names were held apart: its stored schema is edited to hold
    # "k" and "K", which SQL would bind to one column.
    uri = str(tmp_path / "cat")
    conn = korvel.connect(uri)
    schema = pa.schema([("k", pa.int64()), ("w", pa.int64())])
    conn.create_table("t", schema, korvel.IndexSpec()).append(pa.table({"k": [1, 2, 3], "w": [9, 8, 7]}))
    (table_dir,) = glob.glob(str(tmp_path / "cat" / "t-*"))
    pointer_path = os.path.join(table_dir, "_supertable", "current")
    pointer = dict(line.split("=", 1) for line in open(pointer_path).read().split())
    manifest_path = os.path.join(table_dir, pointer["manifest_uri"])
    text = open(manifest_path).read()
    assert text.count('"name": "w"') == 1
    open(manifest_path, "w").write(text.replace('"name": "w"', '"name": "K"'))
    digest = subprocess.run(["b3sum", "--no-names", manifest_path], check=True, capture_output=True, text=True)
    pointer["content_hash"] = "blake3:" + digest.stdout.strip()
    open(pointer_path, "w").write("".join(f"{k}={v}\n" for k, v in pointer.items()))
    conn = korvel.connect(uri)
    t = conn.open_table("t")
    expected = 'table "t" cannot be read by SQL: column name "K" differs from "k" only in case'
    with pytest.raises(ValueError, match=re.escape(expected)):
        conn.query_sql('SELECT "K" FROM t WHERE "K" > 8')
    with pytest.raises(ValueError, match=re.escape("cannot be read by SQL")):
        t.delete('"K" > 8')


@pytest.mark.parametrize(
    "old_type, old_values, as_text",
    [
        (pa.int64(), [7, 42, 7, None], ["7", "42", "7", None]),
        (pa.bool_(), [True, False, None, True], ["true", "false", None, "true"]),
    ],
)
def test_a_retyped_few_valued_column_reads_converted_in_sql_and_deletes(tmp_path, old_type, old_values, as_text):
    # Few distinct values: the column is scanned dictionary-encoded under its new type,
    # while the first superfile (one with deleted rows, read row by row, and one read
    # whole) still holds the old type until optimize rewrites them.
    conn = korvel.connect(str(tmp_path / "cat"))
    t = conn.create_table("t", pa.schema([("k", pa.int64()), ("n", old_type)]), korvel.IndexSpec())
    for start in (0, 40):
        t.append(pa.table({"k": pa.array(range(start, start + 40), pa.int64()),
                           "n": pa.array([old_values[i % 4] for i in range(40)], old_type)}))
    t.delete("k = 1")
    conn.schema("t", {"fields": [{"name": "n", "type": "large_utf8"}]})
    t.append(pa.table({"k": pa.array(range(80, 84), pa.int64()), "n": pa.array(["x", as_text[0], "x", None], pa.large_utf8())}))
    rows = {k: as_text[k % 4] for k in range(80) if k != 1}
    rows.update({80: "x", 81: as_text[0], 82: "x", 83: None})

    got = conn.query_sql("SELECT k, n FROM t ORDER BY k").to_pylist()
    assert got == [{"k": k, "n": n} for k, n in sorted(rows.items())]
    counts = conn.query_sql("SELECT n, count(*) AS c FROM t GROUP BY n ORDER BY n NULLS LAST").to_pylist()
    want = sorted({n for n in rows.values() if n is not None}) + [None]
    assert counts == [{"n": n, "c": sum(1 for v in rows.values() if v == n)} for n in want]
    first = as_text[0]
    picked = conn.query_sql(f"SELECT k FROM t WHERE n = '{first}' ORDER BY k").column("k").to_pylist()
    assert picked == sorted(k for k, n in rows.items() if n == first)
    assert t.delete(f"n = '{first}'").matched == len(picked)
    assert conn.query_sql("SELECT count(*) AS c FROM t").column("c").to_pylist() == [len(rows) - len(picked)]


def test_a_streaming_aggregate_over_a_table_larger_than_the_budget_answers(tmp_path):
    # 61 MiB of n in four superfiles under a 48 MiB budget: each batch is given back once
    # the engine has summed it, so the statement holds only the batches in flight.
    conn = korvel.connect(str(tmp_path / "cat"), connection_memory_budget_bytes=48 << 20)
    t = conn.create_table("t", pa.schema([("n", pa.int64())]), korvel.IndexSpec())
    rows = 2_000_000
    for part in range(4):
        t.append(pa.table({"n": pa.array(range(part * rows, (part + 1) * rows), pa.int64())}))
    got = conn.query_sql("SELECT sum(n) AS s, count(*) AS c FROM t WHERE n % 2 = 0").to_pylist()
    total = 4 * rows
    assert got == [{"s": (total // 2) * (total - 2) // 2, "c": total // 2}]


def test_secret_listings_answer_empty_on_every_call(db):
    # The engine keeps no secrets on disk: a listing neither reads the home directory nor
    # fails on an engine instance that answered one before.
    for _ in range(3):
        assert db.query_sql("SELECT * FROM duckdb_secrets()").num_rows == 0


def _pushed_rows(start, n):
    tags = ["a", "b", None, "c", "b"]
    return pa.table({"k": pa.array(range(start, start + n), pa.int64()),
                     "tag": pa.array([tags[i % 5] for i in range(n)], pa.utf8()),
                     "v": pa.array([(i * 37 % 101) / 100 for i in range(n)], pa.float64())})


PUSHED = [
    # every row of the first vectors fails: the scan goes on past them
    ("k > 7000", lambda r: r["k"] > 7000),
    ("k >= 2000 AND k < 2100 AND tag = 'c'", lambda r: 2000 <= r["k"] < 2100 and r["tag"] == "c"),
    ("tag = 'b' AND v < 0.2", lambda r: r["tag"] == "b" and r["v"] < 0.2),
    ("tag IN ('a', 'c') AND k % 3 = 1", lambda r: r["tag"] in ("a", "c") and r["k"] % 3 == 1),
    ("tag IS NULL AND k > 9000", lambda r: r["tag"] is None and r["k"] > 9000),
    ("tag LIKE 'b%' OR k < 10", lambda r: (r["tag"] or "").startswith("b") or r["k"] < 10),
    # filters of the few-valued column alone, worked out once per dictionary value
    ("tag <> 'b'", lambda r: r["tag"] is not None and r["tag"] != "b"),
    ("tag LIKE '%c%' AND k < 4000", lambda r: r["tag"] is not None and "c" in r["tag"] and r["k"] < 4000),
    ("(tag = 'a' OR tag = 'c') AND k > 4990", lambda r: r["tag"] in ("a", "c") and r["k"] > 4990),
    ("tag IS NOT NULL AND tag >= 'b' AND k % 2 = 0",
     lambda r: r["tag"] is not None and r["tag"] >= "b" and r["k"] % 2 == 0),
]


@pytest.mark.parametrize("where, keep", PUSHED)
def test_filters_pushed_into_a_scan_keep_exactly_the_rows_that_pass(tmp_path, where, keep):
    conn = korvel.connect(str(tmp_path / "cat"))
    t = conn.create_table("items", _pushed_rows(0, 1).schema, korvel.IndexSpec())
    batches = [_pushed_rows(0, 5000), _pushed_rows(5000, 5000)]
    for b in batches:
        t.append(b)
    t.delete("k >= 7100 AND k < 7200")
    rows = [r for b in batches for r in b.to_pylist() if not 7100 <= r["k"] < 7200]
    got = conn.query_sql(f"SELECT k, tag FROM items WHERE {where} ORDER BY k")
    assert got.to_pylist() == [{"k": r["k"], "tag": r["tag"]} for r in rows if keep(r)]


def test_a_join_filters_its_probe_side_by_the_keys_it_built(tmp_path):
    # The engine hands the scan of `items` the range and a Bloom filter of the keys of
    # `picked`; every joined row must still come out.
    conn = korvel.connect(str(tmp_path / "cat"))
    t = conn.create_table("items", _pushed_rows(0, 1).schema, korvel.IndexSpec())
    for start in (0, 5000, 10000):
        t.append(_pushed_rows(start, 5000))
    picked = [3, 2048, 2049, 7777, 9999, 14998]
    p = conn.create_table("picked", pa.schema([("k", pa.int64())]), korvel.IndexSpec())
    p.append(pa.table({"k": pa.array(picked, pa.int64())}))
    got = conn.query_sql("SELECT i.k, i.v FROM items i JOIN picked p ON i.k = p.k ORDER BY i.k")
    assert got.column("k").to_pylist() == picked
    assert got.column("v").to_pylist() == [(k % 5000 * 37 % 101) / 100 for k in picked]


def test_float_dictionaries_keep_nan_and_signed_zeros(tmp_path):
    # Few-valued floats (a dictionary holding NaN, -0.0, 0.0 and infinities, with nulls),
    # then many values (the chunk goes on in plain pages): a whole read gives each stored
    # bit pattern back, and pushed filters treat -0.0 as 0 and NaN as the largest value.
    import math
    import struct

    specials = [0.0, -0.0, float("nan"), float("inf"), float("-inf"), 1.5]
    vals = [None if i % 9 == 4 else (specials[i % 6] if i < 3000 else i * 0.125) for i in range(6000)]
    schema = pa.schema([("id", pa.int64()), ("f", pa.float64()), ("g", pa.float32())])
    conn = korvel.connect(str(tmp_path / "cat"))
    t = conn.create_table("fl", schema, korvel.IndexSpec())
    t.append(pa.table({"id": pa.array(range(6000), pa.int64()), "f": pa.array(vals, pa.float64()),
                       "g": pa.array(vals, pa.float32())}))
    got = conn.query_sql("SELECT f, g FROM fl ORDER BY id")

    def bits(v, fmt):
        return None if v is None else struct.pack(fmt, v)

    assert [bits(v, "<d") for v in got.column("f").to_pylist()] == [bits(v, "<d") for v in vals]
    assert [bits(v, "<f") for v in got.column("g").to_pylist()] == [bits(v, "<f") for v in vals]
    cases = [("f = 0", lambda v: v == 0.0), ("g = 0", lambda v: v == 0.0),
             ("f > 1000", lambda v: math.isnan(v) or v > 1000), ("isnan(g)", math.isnan),
             ("f < 0", lambda v: not math.isnan(v) and v < 0), ("g IS NULL", None)]
    for where, keep in cases:
        ids = conn.query_sql(f"SELECT id FROM fl WHERE {where} ORDER BY id").column("id").to_pylist()
        want = [i for i, v in enumerate(vals) if (v is None if keep is None else v is not None and keep(v))]
        assert ids == want, where
