"""Recall@10 of the resident HNSW graph (`vector.search_mode: hnsw_ivf`) at the default
settings, for every metric, on a cluster mixture and on embedding-like rows (a few
strong directions over a non-zero mean, as sentence embeddings have), after `optimize`
and after a second `optimize` over appended rows. The case runs in a fresh interpreter
whose configuration file selects the graph, since a process loads its configuration
once; a graph refused or unavailable shows as a "serving ivf" warning."""
import os
import subprocess
import sys

import pytest

CHILD = r"""
import sys
import numpy as np
import pyarrow as pa
import korvel

DIM = 32
metric, data = sys.argv[2], sys.argv[3]
rng = np.random.default_rng(11)


def rows(n):
    if data == "mixture":
        centers = rng.normal(size=(10, DIM)) * 4
        return (centers[rng.integers(0, 10, n)] + rng.normal(size=(n, DIM))).astype(np.float32)
    strength = 1.0 / np.sqrt(np.arange(1, 13))
    basis = np.random.default_rng(3).normal(size=(12, DIM))
    mean = np.random.default_rng(4).normal(size=DIM) * 0.8
    return (mean + (rng.normal(size=(n, 12)) * strength) @ basis + 0.1 * rng.normal(size=(n, DIM))).astype(np.float32)


def nearest(vecs, q, k=10):
    if metric == "l2sq":
        d = ((vecs - q) ** 2).sum(axis=1)
    elif metric == "cosine":
        d = -(vecs @ q) / np.linalg.norm(vecs, axis=1)
    else:
        d = -(vecs @ q)
    return set(np.argsort(d, kind="stable")[:k].tolist())


def recall(t, vecs):
    picks = np.random.default_rng(21).choice(len(vecs), 30, replace=False)
    found = 0
    for i in picks:
        q = vecs[i] + 0.05 * np.random.default_rng(int(i)).normal(size=DIM).astype(np.float32)
        got = t.vector_search("emb", q.tolist(), 10, projection=["n"]).column("n").to_pylist()
        found += len(set(got) & nearest(vecs, q))
    return found / (10 * len(picks))


def append(t, vecs, lo, hi):
    t.append(pa.table({"n": pa.array(np.arange(lo, hi), pa.int64()),
                       "emb": pa.array(vecs[lo:hi].tolist(), pa.list_(pa.float32(), DIM))}))


schema = pa.schema([("n", pa.int64()), ("emb", pa.list_(pa.float32(), DIM))])
t = korvel.connect(sys.argv[1]).create_table("t", schema, korvel.IndexSpec().vector("emb", DIM, metric))
vecs = rows(2000)
for lo in (0, 500, 1000):
    append(t, vecs, lo, lo + 500)
t.optimize()
first = recall(t, vecs[:1500])
append(t, vecs, 1500, 2000)
t.optimize()
print("recall", first, recall(t, vecs))
"""

CONFIG = """\
vector:
  search_mode: hnsw_ivf
"""


@pytest.mark.parametrize("data", ["mixture", "embedding"])
@pytest.mark.parametrize("metric", ["cosine", "l2sq", "negdot"])
def test_resident_graph_recall_after_each_optimize(tmp_path, metric, data):
    (tmp_path / "xdg" / "korvel").mkdir(parents=True)
    (tmp_path / "xdg" / "korvel" / "config.yaml").write_text(CONFIG)
    env = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "xdg"), NO_COLOR="1")
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "cat"), metric, data], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "serving ivf" not in done.stdout, done.stdout
    line = [s for s in done.stdout.splitlines() if s.startswith("recall ")]
    assert line, done.stdout
    first, second = map(float, line[0].split()[1:])
    assert first >= 0.95 and second >= 0.95, (first, second)


CONCURRENT = r"""
import sys
import threading
import numpy as np
import pyarrow as pa
import korvel

DIM = 32
rng = np.random.default_rng(5)
centers = rng.normal(size=(20, DIM)) * 3
vecs = (centers[rng.integers(0, 20, 6000)] + rng.normal(size=(6000, DIM))).astype(np.float32)
schema = pa.schema([("n", pa.int64()), ("emb", pa.list_(pa.float32(), DIM))])
t = korvel.connect(sys.argv[1]).create_table("t", schema, korvel.IndexSpec().vector("emb", DIM, "cosine"))
for lo in range(0, 6000, 2000):
    t.append(pa.table({"n": pa.array(np.arange(lo, lo + 2000), pa.int64()),
                       "emb": pa.array(vecs[lo:lo + 2000].tolist(), pa.list_(pa.float32(), DIM))}))
t.optimize()
queries = [(vecs[i] + 0.3 * rng.normal(size=DIM)).astype(np.float32).tolist() for i in range(0, 6000, 50)]


def answer(q):
    got = t.vector_search("emb", q, 10)
    return got.column("_id").to_pylist(), got.column("score").to_pylist()


alone = [answer(q) for q in queries]
seen, failures = {}, []


def run(w):
    try:
        for rep in range(3):
            order = list(range(len(queries)))
            np.random.default_rng(w * 10 + rep).shuffle(order)
            for i in order:
                if answer(queries[i]) != alone[i]:
                    failures.append((w, i))
    except Exception as e:
        failures.append(repr(e))


threads = [threading.Thread(target=run, args=(w,)) for w in range(8)]
for th in threads:
    th.start()
for th in threads:
    th.join()
print("failures", len(failures), failures[:5])
"""


def test_concurrent_walks_answer_as_one_walk_alone(tmp_path):
    # Walks run on their callers' threads with scratch lent from a shared shelf: eight
    # threads searching at once must each get the answer a lone search gets.
    (tmp_path / "xdg" / "korvel").mkdir(parents=True)
    (tmp_path / "xdg" / "korvel" / "config.yaml").write_text(CONFIG)
    env = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "xdg"), NO_COLOR="1")
    done = subprocess.run([sys.executable, "-c", CONCURRENT, str(tmp_path / "cat")], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "serving ivf" not in done.stdout, done.stdout
    assert "failures 0 " in done.stdout, done.stdout
