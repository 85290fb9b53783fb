"""Served recall@10 of the resident flat index (`vector.search_mode: flat_ivf`) after
`optimize`, on real sentence embeddings (tests/cpp/data/embeddings) queried with held-out
sentences, not table rows. The 4-bit codes alone served 0.958 here against the target of
0.99: the index must meet the target (with its residual plane) or be refused, and then
IVF serves. Each case runs in a fresh interpreter whose configuration file selects the
mode, since a process loads its configuration once."""
import os
import pathlib
import subprocess
import sys

import pytest

CHILD = r"""
import sys
import numpy as np
import pyarrow as pa
import korvel

vecs = np.load(sys.argv[2]).astype(np.float32)
vecs /= np.linalg.norm(vecs, axis=1, keepdims=True)
rows, queries = vecs[:-100], vecs[-100:]
dim = vecs.shape[1]
db = korvel.connect(sys.argv[1])
if len(sys.argv) > 3:
    # A table written and optimized by an earlier process: optimize again, no new rows.
    t = db.open_table("t")
else:
    schema = pa.schema([("n", pa.int64()), ("emb", pa.list_(pa.float32(), dim))])
    t = db.create_table("t", schema, korvel.IndexSpec().vector("emb", dim, "cosine"))
    for part in np.array_split(np.arange(len(rows)), 2):
        t.append(pa.table({"n": pa.array(part, pa.int64()),
                           "emb": pa.FixedSizeListArray.from_arrays(pa.array(rows[part].reshape(-1)), dim)}))
t.optimize()
found = 0
for q in queries:
    truth = set(np.argsort(-(rows @ q), kind="stable")[:10].tolist())
    got = t.vector_search("emb", q.tolist(), 10, projection=["n"]).column("n").to_pylist()
    found += len(truth & set(got))
print("recall", found / (10 * len(queries)), flush=True)
"""

DATA = pathlib.Path(__file__).parents[1] / "cpp" / "data" / "embeddings" / "docstrings.npy"


def run_child(tmp_path, target, *extra):
    (tmp_path / "xdg" / "korvel").mkdir(parents=True, exist_ok=True)
    (tmp_path / "xdg" / "korvel" / "config.yaml").write_text(
        f"vector:\n  search_mode: flat_ivf\n  target_recall: {target}\n")
    env = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "xdg"), SPDLOG_LEVEL="debug")
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "cat"), str(DATA), *extra], cwd=tmp_path,
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-3000:]
    recall = float(next(line.split()[1] for line in done.stdout.splitlines() if line.startswith("recall ")))
    return done.stdout, recall


@pytest.mark.parametrize("target, served", [
    # The plain codes miss the target; the residual plane's rescored shortlist meets it.
    ("0.99", "flat"),
    # Out of the flat index's reach: refused with both figures, and IVF serves.
    ("1.0", "ivf"),
])
def test_flat_index_meets_the_target_on_held_out_queries_or_is_refused(tmp_path, target, served):
    out, recall = run_child(tmp_path, target)
    refused = [line for line in out.splitlines() if "flat build: serving ivf" in line]
    if served == "flat":
        assert not refused, refused
        assert "flat: resident index hydrated" in out
        # The build's own lines: the bundle's size and wall time, the index's resident size.
        assert "flat: built index" in out and "wall_s=" in out, out[-3000:]
        assert "flat: registered" in out and "resident_mib=" in out, out[-3000:]
    else:
        assert refused and "below the register floor 1.0000" in refused[0], out[-3000:]
        assert "flat: resident index hydrated" not in out
        # The refusal is remembered: optimize's stamp after the drain measures nothing again.
        assert out.count("flat: held-out recall measured residual=true") == 1, out[-3000:]
    assert recall >= 0.97, (recall, out[-2000:])


def test_a_flat_index_kept_under_a_lower_target_is_measured_again_under_a_higher_one(tmp_path):
    # Written under a target its plain codes reach, the index is kept without a residual
    # plane. A later process with the default target finds the same rows: its optimize
    # must not keep that index unmeasured (it served 0.958 for a 0.99 target).
    out, _ = run_child(tmp_path, "0.9")
    assert "flat: registered" in out and "residual=false" in out, out[-3000:]
    out, recall = run_child(tmp_path, "0.99", "again")
    assert "flat: held-out recall measured residual=true" in out, out[-3000:]
    assert recall >= 0.97, (recall, out[-2000:])
