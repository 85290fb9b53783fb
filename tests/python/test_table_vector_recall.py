"""Recall@10 of a small table's vector search at the default settings, for every metric,
as written and after optimize: 600 rows of an 8-cluster mixture over three commits,
queried from between the clusters, where a query's neighbours spread over many of the
small cells and its 1-bit estimates rank them loosely."""
import numpy as np
import pyarrow as pa
import pytest

import korvel

DIM = 16
ROWS = 600
QUERIES = np.random.default_rng(9).normal(size=(12, DIM)).astype(np.float32) * 3


def mixture():
    rng = np.random.default_rng(5)
    centers = rng.normal(size=(8, DIM)) * 4
    return (centers[np.arange(ROWS) % 8] + rng.normal(size=(ROWS, DIM))).astype(np.float32)


def nearest(vecs, q, metric, k=10):
    if metric == "l2sq":
        d = ((vecs - q) ** 2).sum(axis=1)
    elif metric == "cosine":
        d = -(vecs @ q) / np.linalg.norm(vecs, axis=1)
    else:
        d = -(vecs @ q)
    return set(np.argsort(d, kind="stable")[:k].tolist())


def recall(t, vecs, metric):
    found = 0
    for q in QUERIES:
        got = t.vector_search("emb", q.tolist(), 10, projection=["_id", "n"]).column("n").to_pylist()
        assert len(got) == 10
        found += len(set(got) & nearest(vecs, q, metric))
    return found / (10 * len(QUERIES))


@pytest.mark.parametrize("metric", ["l2sq", "cosine", "negdot"])
def test_recall_as_written_and_after_optimize(tmp_path, metric):
    vecs = mixture()
    schema = pa.schema([("n", pa.int64()), ("emb", pa.list_(pa.float32(), DIM))])
    t = korvel.connect(str(tmp_path / "cat")).create_table("t", schema, korvel.IndexSpec().vector("emb", DIM, metric))
    for part in np.array_split(np.arange(ROWS), 3):
        t.append(pa.table({"n": pa.array(part, pa.int64()),
                           "emb": pa.array(vecs[part].tolist(), pa.list_(pa.float32(), DIM))}))
    assert recall(t, vecs, metric) >= 0.95
    t.optimize()
    assert recall(t, vecs, metric) >= 0.95
