"""Vector search pre-filtered by a full-text match, from Python: the nearest rows among
those the filter admits equal a brute force over them, across several commits; filters
that admit nothing or everything; and the errors of a bad filter."""
import re

import numpy as np
import pyarrow as pa
import pytest

import korvel

DIM = 16
SCHEMA = pa.schema([("body", pa.large_utf8()), ("tag", pa.large_utf8()), ("emb", pa.list_(pa.float32(), DIM))])


def words(i):
    out = ["item", f"row{i}"]
    if i % 3 == 0:
        out.append("red")
    if i % 4 == 0:
        out.append("blue")
    return " ".join(out)


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    rng = np.random.default_rng(5)
    centers = rng.normal(size=(8, DIM)) * 4
    vecs = (centers[np.arange(600) % 8] + rng.normal(size=(600, DIM))).astype(np.float32)
    db = korvel.connect(str(tmp_path_factory.mktemp("fvec") / "cat"))
    t = db.create_table("docs", SCHEMA, korvel.IndexSpec().fts("body").vector("emb", DIM, "l2sq"))
    # Three commits: three groups of cell-packed superfiles.
    for start in (0, 200, 400):
        t.append([{"body": words(i), "tag": "x", "emb": vecs[i].tolist()} for i in range(start, start + 200)])
    got = t.token_match("body", "item", projection=["_id", "body"]).to_pylist()
    ids = {int(r["body"].split()[1][3:]): r["_id"] for r in got}
    return t, vecs, ids


def truth(vecs, ids, q, k, keep):
    rows = [i for i in range(len(vecs)) if keep(words(i).split())]
    d = ((vecs[rows] - q) ** 2).sum(axis=1)
    return [ids[rows[j]] for j in np.argsort(d, kind="stable")[:k]]


QUERIES = np.random.default_rng(9).normal(size=(12, DIM)).astype(np.float32) * 3


@pytest.mark.parametrize(
    "query, mode, keep",
    [
        ("red", None, lambda w: "red" in w),
        ("red blue", "and", lambda w: "red" in w and "blue" in w),
        ("blue red", "or", lambda w: "red" in w or "blue" in w),
    ],
)
def test_filtered_nearest_equal_brute_force(table, query, mode, keep):
    t, vecs, ids = table
    found = 0
    for q in QUERIES:
        got = t.vector_search("emb", q.tolist(), 10, filter_column="body", filter_query=query, filter_mode=mode)
        assert got.column_names == ["_id", "score"]
        scores = got.column("score").to_pylist()
        assert scores == sorted(scores)
        want = truth(vecs, ids, q, 10, keep)
        assert len(got) == len(want)
        found += len(set(got.column("_id").to_pylist()) & set(want))
    assert found / (10 * len(QUERIES)) >= 0.95


def test_unfiltered_nearest_of_queries_between_the_clusters(table):
    # The queries lie between the mixture's clusters, so their neighbours spread over
    # many of the small cells a 600-row table has; the default width must still find them.
    t, vecs, ids = table
    found = 0
    for q in QUERIES:
        got = t.vector_search("emb", q.tolist(), 10)
        found += len(set(got.column("_id").to_pylist()) & set(truth(vecs, ids, q, 10, lambda w: True)))
    assert found / (10 * len(QUERIES)) >= 0.95


def test_projection_reads_the_matching_rows(table):
    t, _, _ = table
    got = t.vector_search("emb", QUERIES[0].tolist(), 20, filter_column="body", filter_query="blue",
                          projection=["body", "score"])
    assert got.column_names == ["body", "score"]
    assert len(got) == 20
    assert all("blue" in b.split() for b in got.column("body").to_pylist())


def test_filters_admitting_nothing_or_everything(table):
    t, _, _ = table
    q = QUERIES[1].tolist()
    for empty in ("zebra", "  ", "red zebra"):
        got = t.vector_search("emb", q, 10, filter_column="body", filter_query=empty, filter_mode="and")
        assert len(got) == 0 and got.column_names == ["_id", "score"]
    assert len(t.vector_search("emb", q, 0, filter_column="body", filter_query="red")) == 0
    everything = t.vector_search("emb", q, 10, filter_column="body", filter_query="item")
    plain = t.vector_search("emb", q, 10)
    assert everything.column("_id").to_pylist() == plain.column("_id").to_pylist()


def message_of(call):
    with pytest.raises(ValueError) as caught:
        call()
    return str(caught.value)


@pytest.mark.parametrize("column", ["tag", "nope"])
def test_filter_on_a_column_without_full_text_index(table, column):
    t, _, _ = table
    text = message_of(lambda: t.vector_search("emb", QUERIES[0].tolist(), 0, filter_column=column, filter_query="x"))
    bm25 = message_of(lambda: t.bm25_search(column, "x", 5))
    # The same words as a keyword search on that column, under this call's name.
    assert re.sub(r"^\w+: ", "", text) == re.sub(r"^\w+: ", "", bm25)
    assert "no full-text index for column" in text


def test_bad_query_vector_is_refused_even_with_a_filter(table):
    t, _, _ = table
    bad = QUERIES[0].tolist()
    bad[4] = float("nan")
    with pytest.raises(ValueError, match="non-finite value at position 4"):
        t.vector_search("emb", bad, 5, filter_column="body", filter_query="red")
    with pytest.raises(ValueError, match="dimensions"):
        t.vector_search("emb", QUERIES[0].tolist()[:5], 5, filter_column="body", filter_query="red")


def test_a_filter_matching_every_row_of_a_written_table_answers_as_no_filter(tmp_path):
    # Four commits: unfiltered, the superfiles' 1-bit shortlists are pooled; a text filter
    # admitting every row is no filter, so it must not send the query down the filtered
    # probe, whose shortlists are cut otherwise (4 of these 40 answers differed).
    rng = np.random.default_rng(1)
    dim, n = 64, 20_000
    vecs = rng.normal(size=(n, dim)).astype(np.float32)
    schema = pa.schema([("n", pa.int64()), ("body", pa.string()), ("emb", pa.list_(pa.float32(), dim))])
    spec = korvel.IndexSpec().fts("body").vector("emb", dim, "cosine")
    t = korvel.connect(str(tmp_path / "cat")).create_table("t", schema, spec)
    for part in np.array_split(np.arange(n), 4):
        t.append(pa.table({"n": pa.array(part, pa.int64()), "body": pa.array(["hay"] * len(part)),
                           "emb": pa.FixedSizeListArray.from_arrays(pa.array(vecs[part].reshape(-1)), dim)}))
    for q in rng.normal(size=(40, dim)).astype(np.float32):
        plain = t.vector_search("emb", q, 10, projection=["n", "score"])
        every = t.vector_search("emb", q, 10, filter_column="body", filter_query="hay", projection=["n", "score"])
        assert every.column("n").to_pylist() == plain.column("n").to_pylist()


@pytest.mark.parametrize("filter_query, passing", [("hay", lambda n: n >= 0), ("even", lambda n: n % 2 == 0)],
                         ids=["every-row", "half"])
def test_a_filter_on_rows_appended_after_optimize_keeps_the_unfiltered_recall(tmp_path, filter_query, passing):
    # Optimize gives the table a hidden companion; rows appended after it stay in user
    # superfiles, one of which has deletes, so even a filter passing every live row takes
    # the filtered probe. Its cells must not be fewer than the same query's unfiltered
    # ones: served at 4 x (rows / passing rows) cells, recall@10 over the passing rows
    # fell to 0.93 (every row) where the unfiltered query kept 0.99.
    rng = np.random.default_rng(11)
    dim, n = 128, 30_000
    scale = np.arange(1, dim + 1, dtype=np.float32) ** -0.6
    basis = np.linalg.qr(rng.standard_normal((dim, dim)))[0].astype(np.float32)
    centres = rng.standard_normal((2_000, dim)).astype(np.float32) * scale

    def draw(m):
        x = (centres[rng.integers(0, len(centres), m)] + np.float32(0.9) * rng.standard_normal((m, dim)) * scale) @ basis
        return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)

    vecs, queries = draw(n), draw(100)
    schema = pa.schema([("n", pa.int64()), ("body", pa.string()), ("emb", pa.list_(pa.float32(), dim))])
    t = korvel.connect(str(tmp_path / "cat")).create_table(
        "t", schema, korvel.IndexSpec().fts("body").vector("emb", dim, "cosine"))

    def put(part):
        t.append(pa.table({"n": pa.array(part, pa.int64()),
                           "body": pa.array(["hay even" if i % 2 == 0 else "hay" for i in part]),
                           "emb": pa.FixedSizeListArray.from_arrays(pa.array(vecs[part].reshape(-1)), dim)}))

    put(np.arange(n // 2))
    t.optimize()
    for part in np.array_split(np.arange(n // 2, n), 2):
        put(part)
    gone = np.arange(n // 2, n // 2 + 20)
    t.delete(f"n IN ({', '.join(map(str, gone.tolist()))})")
    live = np.setdiff1d(np.arange(n), gone)
    kept = live[passing(live)]
    found = {"plain": 0, "filtered": 0}
    for q in queries:
        plain = t.vector_search("emb", q, 10, projection=["n"]).column("n").to_pylist()
        found["plain"] += len(set(live[np.argsort(-(vecs[live] @ q), kind="stable")[:10]].tolist()) & set(plain))
        got = t.vector_search("emb", q, 10, filter_column="body", filter_query=filter_query,
                              projection=["n"]).column("n").to_pylist()
        assert len(set(got)) == 10 and set(got) <= set(kept.tolist())
        found["filtered"] += len(set(kept[np.argsort(-(vecs[kept] @ q), kind="stable")[:10]].tolist()) & set(got))
    recall = {name: hits / (10 * len(queries)) for name, hits in found.items()}
    assert recall["filtered"] >= min(recall["plain"], 0.99) - 0.015, recall


def clustered_unit_rows(rng, clusters, n, dim):
    centres = rng.normal(size=(clusters, dim)).astype(np.float32)
    vecs = centres[rng.integers(0, clusters, n)] + np.float32(0.9) * rng.normal(size=(n, dim)).astype(np.float32)
    return vecs / np.linalg.norm(vecs, axis=1, keepdims=True)


def rare_and_hay_table(tmp_path, vecs, rare, commits):
    # Rows `rare` hold "rare hay", the others "hay"; appended in `commits` commits.
    dim = vecs.shape[1]
    schema = pa.schema([("n", pa.int64()), ("body", pa.large_utf8()), ("emb", pa.list_(pa.float32(), dim))])
    t = korvel.connect(str(tmp_path / "cat")).create_table(
        "t", schema, korvel.IndexSpec().fts("body").vector("emb", dim, "cosine"))
    for part in np.array_split(np.arange(len(vecs)), commits):
        t.append(pa.table({"n": pa.array(part, pa.int64()),
                           "body": pa.array(np.where(rare[part], "rare hay", "hay").tolist(), pa.large_utf8()),
                           "emb": pa.FixedSizeListArray.from_arrays(pa.array(vecs[part].reshape(-1)), dim)}))
    return t


def test_a_selective_filter_on_an_optimized_table_gives_every_match_in_order(tmp_path):
    # After optimize the rows' vectors sit in the hidden cells, whose routed probe serves
    # only the cells its laws admit: a filter passing 0.4 % of the rows must still answer
    # min(k, matches) rows, the nearest of the matches in order.
    rng = np.random.default_rng(11)
    dim, n = 32, 20_000
    vecs = clustered_unit_rows(rng, 300, n, dim)
    rare = rng.random(n) < 0.004
    t = rare_and_hay_table(tmp_path, vecs, rare, 3)
    t.optimize()
    matches = np.flatnonzero(rare)
    for q in rng.normal(size=(8, dim)).astype(np.float32):
        q /= np.linalg.norm(q)
        order = matches[np.argsort(-(vecs[matches] @ q), kind="stable")]
        for k in (1, 10, 100):
            got = t.vector_search("emb", q, k, filter_column="body", filter_query="rare",
                                  projection=["n"]).column("n").to_pylist()
            assert len(got) == min(k, len(matches))
            # Scores come from the stored codes: rows nearly as far may trade places.
            dist = 1.0 - vecs[got] @ q
            want = 1.0 - vecs[order[:k]] @ q
            assert np.allclose(np.sort(dist), want, atol=1e-3), (k, got, order[:k].tolist())
            assert np.all(np.diff(dist) > -1e-3), (k, got)


@pytest.mark.parametrize("optimized", [False, True], ids=["written", "optimized"])
def test_a_filter_passing_a_few_thousand_rows_gives_their_exact_nearest(tmp_path, optimized):
    # 3,000 passing rows over ten superfiles: each superfile's nearest clusters hold k
    # passing rows, yet the true nearest passing rows often lie in clusters not probed
    # (recall@10 was 0.5-0.9); so few rows are scored, all of them.
    rng = np.random.default_rng(9)
    dim, n = 32, 20_000
    vecs = clustered_unit_rows(rng, 400, n, dim)
    rare = np.zeros(n, bool)
    rare[rng.choice(n, 3_000, replace=False)] = True
    t = rare_and_hay_table(tmp_path, vecs, rare, 10)
    if optimized:
        t.optimize()
    matches = np.flatnonzero(rare)
    for q in rng.normal(size=(8, dim)).astype(np.float32):
        q /= np.linalg.norm(q)
        want = np.sort(1.0 - vecs[matches] @ q)[:10]
        got = t.vector_search("emb", q, 10, filter_column="body", filter_query="rare",
                              projection=["n"]).column("n").to_pylist()
        assert len(set(got)) == 10 and rare[got].all()
        assert np.allclose(np.sort(1.0 - vecs[got] @ q), want, atol=1e-3), got
