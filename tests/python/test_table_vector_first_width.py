"""Recall@10 at the default settings, before any optimize, of tables large enough for
their first commit to measure the width their rows need: clear clusters, many close
centres and one isotropic cloud, queried with fresh draws of the same distribution
(rows a fixed cell floor served at 0.55 to 0.86)."""
import numpy as np
import pyarrow as pa
import pytest

import korvel

DIM = 16
ROWS = 40_000


def draw(kind, n, seed):
    rng = np.random.default_rng(seed)
    noise = rng.normal(size=(n, DIM))
    if kind == "isotropic":
        return noise.astype(np.float32)
    centres = np.random.default_rng(1).normal(size=(64 if kind == "clusters" else 2048, DIM))
    scale = 6.0 if kind == "clusters" else 1.0
    return (centres[rng.integers(0, len(centres), n)] * scale + noise).astype(np.float32)


@pytest.mark.parametrize("kind", ["clusters", "close_centres", "isotropic"])
def test_recall_at_the_first_width(tmp_path, kind):
    vecs = draw(kind, ROWS, 5)
    unit = vecs / np.linalg.norm(vecs, axis=1, keepdims=True)
    schema = pa.schema([("n", pa.int64()), ("emb", pa.list_(pa.float32(), DIM))])
    t = korvel.connect(str(tmp_path / "cat")).create_table("t", schema,
                                                          korvel.IndexSpec().vector("emb", DIM, "cosine"))
    # The first commit trains the grid and measures the width; the second is packed by it.
    for part in (np.arange(30_000), np.arange(30_000, ROWS)):
        t.append(pa.table({"n": pa.array(part, pa.int64()),
                           "emb": pa.array(vecs[part].tolist(), pa.list_(pa.float32(), DIM))}))
    found = 0
    queries = draw(kind, 40, 9)
    for q in queries:
        got = t.vector_search("emb", q.tolist(), 10, projection=["n"]).column("n").to_pylist()
        want = np.argsort(-(unit @ (q / np.linalg.norm(q))), kind="stable")[:10]
        found += len(set(got) & set(want.tolist()))
    assert found / (10 * len(queries)) >= 0.95
