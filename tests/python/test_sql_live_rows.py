"""query_sql over tables that saw appends, deletes and updates gives what a pyarrow
computation over the live rows gives: filters of every kind, joins, grouping, window
functions and ORDER BY ... LIMIT; and each search table function still equals its
table method after the mutations."""
import math

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import korvel

DIM = 16
ITEMS = pa.schema(
    [
        ("k", pa.int64()),
        ("title", pa.large_utf8()),
        ("price", pa.float64()),
        ("tag", pa.utf8()),
        ("emb", pa.list_(pa.float32(), DIM)),
    ]
)
TAGS = pa.schema([("tag", pa.utf8()), ("label", pa.utf8())])
TITLES = [
    "red fox",
    "Red Kite",
    "BLUE whale",
    "blue jay",
    "green turtle",
    "Straße am See",
    "STRASSE",
    "100% cotton",
    "under_score",
    "",
    None,
    "Ölfass",
]


def emb(k):
    v = [math.sin(k * 0.7 + d) + 0.1 * d for d in range(DIM)]
    norm = math.sqrt(sum(x * x for x in v))
    return [x / norm for x in v]


def row(k, salt=0):
    i = k + salt
    return {
        "k": k,
        "title": TITLES[i % len(TITLES)],
        "price": (i * 37 % 80) * 0.25,
        "tag": None if i % 9 == 4 else "abcd"[i % 4],
        "emb": emb(k),
    }


class Mirror:
    """The live rows as the test expects them, applied with the same predicates."""

    def __init__(self):
        self.rows = {}

    def append(self, rows):
        for r in rows:
            self.rows[r["k"]] = r

    def remove(self, keep_out):
        gone = [k for k, r in self.rows.items() if keep_out(r)]
        for k in gone:
            del self.rows[k]
        return len(gone)

    def table(self):
        return pa.Table.from_pylist([self.rows[k] for k in sorted(self.rows)], schema=ITEMS)


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    conn = korvel.connect(str(tmp_path_factory.mktemp("sql") / "cat"))
    items = conn.create_table("items", ITEMS, korvel.IndexSpec().fts("title").vector("emb", DIM, "cosine"))
    tags = conn.create_table("tags", TAGS, korvel.IndexSpec())
    tags.append([{"tag": t, "label": f"label {t}"} for t in "abce"])
    mirror = Mirror()
    for first, count in ((0, 60), (60, 60)):
        batch = [row(k) for k in range(first, first + count)]
        items.append(batch)
        mirror.append(batch)
    assert items.delete("k % 7 = 3").matched == mirror.remove(lambda r: r["k"] % 7 == 3)
    # Updates replace rows with other keys, titles and tags.
    fresh = [row(1005, salt=3), row(1064, salt=5)]
    assert items.update("k IN (5, 64)", fresh).matched == 2
    mirror.remove(lambda r: r["k"] in (5, 64))
    mirror.append(fresh)
    batch = [row(k) for k in range(120, 150)]
    items.append(batch)
    mirror.append(batch)
    assert items.delete("tag IS NULL AND k > 130").matched == mirror.remove(
        lambda r: r["tag"] is None and r["k"] > 130
    )
    assert items.update("k = 121", [row(2121, salt=1)]).matched == 1
    mirror.remove(lambda r: r["k"] == 121)
    mirror.append([row(2121, salt=1)])
    return conn, mirror.table()


def keys(t):
    return sorted(t.column("k").to_pylist())


# (WHERE clause, the same filter as a pyarrow mask over the live rows)
FILTERS = [
    ("k = 7", lambda t: pc.equal(t["k"], 7)),
    ("k <> 7 AND k < 12", lambda t: pc.and_(pc.not_equal(t["k"], 7), pc.less(t["k"], 12))),
    ("k < 4 OR k >= 140", lambda t: pc.or_(pc.less(t["k"], 4), pc.greater_equal(t["k"], 140))),
    ("price > 15.5", lambda t: pc.greater(t["price"], 15.5)),
    ("price >= 5 AND price <= 6.25", lambda t: pc.and_(pc.greater_equal(t["price"], 5), pc.less_equal(t["price"], 6.25))),
    ("k BETWEEN 1000 AND 3000", lambda t: pc.and_(pc.greater_equal(t["k"], 1000), pc.less_equal(t["k"], 3000))),
    ("title = 'red fox'", lambda t: pc.equal(t["title"], "red fox")),
    ("title < 'C'", lambda t: pc.less(t["title"], "C")),
    ("title LIKE 'red%'", lambda t: pc.match_like(t["title"], "red%")),
    ("title LIKE 'Red%'", lambda t: pc.match_like(t["title"], "Red%")),
    ("title LIKE '%e_ %'", lambda t: pc.match_like(t["title"], "%e_ %")),
    ("title LIKE '100\\% %'", lambda t: pc.match_like(t["title"], "100\\% %")),
    ("title LIKE '%r\\_s%'", lambda t: pc.match_like(t["title"], "%r\\_s%")),
    ("title LIKE '_lfass'", lambda t: pc.match_like(t["title"], "_lfass")),
    ("title LIKE ''", lambda t: pc.match_like(t["title"], "")),
    ("title NOT LIKE '%e%'", lambda t: pc.invert(pc.match_like(t["title"], "%e%"))),
    ("title ILIKE 'red%'", lambda t: pc.match_like(t["title"], "red%", ignore_case=True)),
    ("title ILIKE '%WHALE' OR title ilike 'blue%'",
     lambda t: pc.or_(pc.match_like(t["title"], "%WHALE", ignore_case=True),
                      pc.match_like(t["title"], "blue%", ignore_case=True))),
    ("title ILIKE '%straße%'", lambda t: pc.match_like(t["title"], "%straße%", ignore_case=True)),
    ("title ILIKE 'öl%'", lambda t: pc.match_like(t["title"], "öl%", ignore_case=True)),
    ("title NOT ILIKE '%E%' AND k < 50",
     lambda t: pc.and_(pc.invert(pc.match_like(t["title"], "%E%", ignore_case=True)), pc.less(t["k"], 50))),
    ("title ILIKE '%!%%' ESCAPE '!'", lambda t: pc.match_like(t["title"], "%\\%%", ignore_case=True)),
    ("tag IN ('a', 'c')", lambda t: pc.is_in(t["tag"], pa.array(["a", "c"]))),
    ("k NOT IN (1, 2, 3) AND k < 10",
     lambda t: pc.and_(pc.invert(pc.is_in(t["k"], pa.array([1, 2, 3]))), pc.less(t["k"], 10))),
    ("k IN (5, 64, 1005, 1064, 121, 2121, 3)", lambda t: pc.is_in(t["k"], pa.array([5, 64, 1005, 1064, 121, 2121, 3]))),
    ("tag IS NULL", lambda t: pc.is_null(t["tag"])),
    ("title IS NULL OR tag IS NULL", lambda t: pc.or_(pc.is_null(t["title"]), pc.is_null(t["tag"]))),
    ("title IS NOT NULL AND tag = 'b'", lambda t: pc.and_(pc.is_valid(t["title"]), pc.equal(t["tag"], "b"))),
]


@pytest.mark.parametrize("where, mask", FILTERS, ids=[f for f, _ in FILTERS])
def test_filters_equal_pyarrow_over_live_rows(db, where, mask):
    conn, live = db
    got = conn.query_sql(f"SELECT k FROM items WHERE {where} ORDER BY k")
    assert got.column("k").to_pylist() == keys(live.filter(mask(live)))


def test_grouping_joins_windows_and_limits_equal_pyarrow(db):
    conn, live = db
    tags = conn.query_sql("SELECT tag, label FROM tags")

    got = conn.query_sql("SELECT tag, count(*) AS n, sum(price) AS s, min(k) AS lo, max(k) AS hi "
                         "FROM items GROUP BY tag ORDER BY tag")
    want = live.group_by("tag").aggregate([("k", "count"), ("price", "sum"), ("k", "min"), ("k", "max")])
    want = sorted(want.to_pylist(), key=lambda r: (r["tag"] is not None, r["tag"] or ""))
    assert [tuple(r.values()) for r in got.to_pylist()] == [
        (r["tag"], r["k_count"], r["price_sum"], r["k_min"], r["k_max"]) for r in want
    ]

    got = conn.query_sql("SELECT i.k, g.label FROM items i JOIN tags g ON i.tag = g.tag WHERE i.k < 60 ORDER BY i.k")
    plain = live.select(["k", "title", "price", "tag"])
    joined = plain.filter(pc.less(plain["k"], 60)).join(tags, "tag", join_type="inner")
    assert got.to_pylist() == sorted(
        ({"k": r["k"], "label": r["label"]} for r in joined.select(["k", "label"]).to_pylist()), key=lambda r: r["k"]
    )
    got = conn.query_sql("SELECT count(*) AS n FROM items i LEFT JOIN tags g ON i.tag = g.tag WHERE g.label IS NULL")
    assert got.column("n").to_pylist() == [plain.join(tags, "tag", join_type="left anti").num_rows]

    # rank() within each tag by price, highest first, and the tag's total beside each row.
    got = conn.query_sql("SELECT k, rank() OVER (PARTITION BY tag ORDER BY price DESC) AS r, "
                         "sum(price) OVER (PARTITION BY tag) AS total FROM items ORDER BY k")
    totals = {r["tag"]: r["price_sum"] for r in live.group_by("tag").aggregate([("price", "sum")]).to_pylist()}
    want = []
    for r in live.to_pylist():
        same = live.filter(pc.is_null(live["tag"]) if r["tag"] is None else pc.equal(live["tag"], r["tag"]))
        rank = 1 + pc.sum(pc.greater(same["price"], r["price"])).as_py()
        want.append({"k": r["k"], "r": rank, "total": totals[r["tag"]]})
    assert got.to_pylist() == sorted(want, key=lambda r: r["k"])

    got = conn.query_sql("SELECT k, price FROM items ORDER BY price DESC, k LIMIT 7")
    want = live.sort_by([("price", "descending"), ("k", "ascending")]).slice(0, 7).select(["k", "price"])
    assert got.to_pylist() == want.to_pylist()
    got = conn.query_sql("SELECT k FROM items WHERE tag = 'a' ORDER BY k DESC LIMIT 3 OFFSET 2")
    want = live.filter(pc.equal(live["tag"], "a")).sort_by([("k", "descending")]).slice(2, 3)
    assert got.column("k").to_pylist() == want.column("k").to_pylist()
    got = conn.query_sql("SELECT count(*) AS n, count(DISTINCT tag) AS tags FROM items")
    assert got.to_pylist() == [{"n": live.num_rows, "tags": pc.count_distinct(live["tag"], mode="only_valid").as_py()}]


def test_search_functions_equal_their_methods_after_mutations(db):
    conn, live = db
    items = conn.open_table("items")
    cols = ["k", "score"]
    q = emb(1064)
    vec = ", ".join(repr(x) for x in q)
    cases = [
        ("SELECT k, score FROM bm25_search('items', 'title', 'blue whale', 8)",
         items.bm25_search("title", "blue whale", 8, projection=cols)),
        (f"SELECT k, score FROM vector_search('items', 'emb', '{vec}', 6)", items.vector_search("emb", q, 6, projection=cols)),
        (f"SELECT k, score FROM hybrid_search('items', 'title', 'red', 'emb', '{vec}', 5)",
         items.hybrid_search("title", "red", "emb", q, 5, projection=cols)),
    ]
    for sql, want in cases:
        got = conn.query_sql(sql)
        assert got.column("k").to_pylist() == want.column("k").to_pylist(), sql
        assert got.column("score").to_pylist() == pytest.approx(want.column("score").to_pylist()), sql
        assert set(got.column("k").to_pylist()) <= set(live.column("k").to_pylist()), sql
    got = conn.query_sql("SELECT k FROM token_match('items', 'title', 'red', 'OR')")
    assert sorted(got.column("k").to_pylist()) == sorted(items.token_match("title", "red", projection=["k"]).column("k").to_pylist())
    # The updated row is the nearest to its own vector; the row it replaced is gone.
    assert items.vector_search("emb", q, 1, projection=["k"]).column("k").to_pylist() == [1064]


@pytest.mark.parametrize(
    "sql, message",
    [
        ("SELECT k FROM items WHERE title REGEXP 'x'", "syntax error at or near \"REGEXP\""),
        ("SELECT regexp('a', 'b')", "regexp does not exist"),
        ("SELECT k FROM items WHERE title LIKE 'a' ESCAPE 'xy'", "Escape string must be empty or one character"),
        ("SELECT k FROM items WHERE title ILIKE", "syntax error at end of input"),
    ],
)
def test_bad_like_forms_are_refused(db, sql, message):
    conn, _ = db
    with pytest.raises(ValueError, match="query_sql: .*" + message.replace("(", "\\(")):
        conn.query_sql(sql)


def test_ilike_in_literals_names_and_comments_is_left_alone(db):
    conn, _ = db
    got = conn.query_sql("SELECT 'a ILIKE b' AS \"ILIKE\" -- ILIKE\n")
    assert got.to_pylist() == [{"ILIKE": "a ILIKE b"}]


def aggregates(t):
    """count, sum, min, max and mean of k over the rows of `t`, as the SQL below names them."""
    if t.num_rows == 0:
        return {"n": 0, "s": None, "lo": None, "hi": None, "mean": None}
    k = t["k"]
    return {"n": t.num_rows, "s": pc.sum(k).as_py(), "lo": pc.min(k).as_py(), "hi": pc.max(k).as_py(),
            "mean": pc.mean(k).as_py()}


RANGES = [
    ("", lambda t: pc.greater_equal(t["k"], -1)),
    ("WHERE k BETWEEN 10 AND 70", lambda t: pc.and_(pc.greater_equal(t["k"], 10), pc.less_equal(t["k"], 70))),
    ("WHERE k >= 60", lambda t: pc.greater_equal(t["k"], 60)),
    ("WHERE 59 < k AND k < 1000", lambda t: pc.and_(pc.greater(t["k"], 59), pc.less(t["k"], 1000))),
    ("WHERE k = 7", lambda t: pc.equal(t["k"], 7)),
    ("WHERE k > 100000", lambda t: pc.greater(t["k"], 100000)),
]


@pytest.mark.parametrize("where, mask", RANGES, ids=[w or "all" for w, _ in RANGES])
def test_aggregates_equal_pyarrow_with_and_without_deletions(db, tmp_path, where, mask):
    sql = "SELECT count(*) AS n, sum(k) AS s, min(k) AS lo, max(k) AS hi, avg(k) AS mean FROM {} " + where
    # A table that never saw a deletion answers from its statistics; the mutated one
    # scans what they cannot settle. Both must equal pyarrow.
    clean = korvel.connect(str(tmp_path / "clean"))
    table = clean.create_table("items", ITEMS, korvel.IndexSpec())
    rows = []
    for first in (0, 40, 80):
        batch = [row(k) for k in range(first, first + 40)]
        table.append(batch)
        rows += batch
    plain = pa.Table.from_pylist(rows, schema=ITEMS)
    for conn, live in ((clean, plain), db):
        got = conn.query_sql(sql.format("items")).to_pylist()
        want = aggregates(live.filter(mask(live)))
        assert got[0] == pytest.approx(want), sql
    got = clean.query_sql("SELECT tag, count(*) AS n FROM items GROUP BY tag ORDER BY tag").to_pylist()
    assert got == sorted(plain.group_by("tag").aggregate([("k", "count")])
                         .rename_columns(["tag", "n"]).to_pylist(), key=lambda r: (r["tag"] is not None, r["tag"] or ""))
