"""Phrase queries and conjunctions over superfiles large enough to be cut into document
ranges: on one, two and four CPUs, with and without diagnostics.disable_fast_paths, as
appended, optimized (the merge renumbers documents, so a rare term's postings crowd
together) and after deletes, every answer is the same, ids, scores and order, at k up
to past every match, on its first call and on the calls that reuse its plan (a plan kept
from the second call on keeps its range cuts for the third)."""
import json
import os
import subprocess
import sys

import pyarrow as pa

import korvel

SCHEMA = pa.schema([("k", pa.int64()), ("body", pa.large_utf8())])
ROWS = 110_000

QUERIES = [
    ("fqx lox", "and"),
    ("lox fqx alpha", "and"),
    ("+fqx +lox omega", "or"),
    ("+fqx +lox -omega", "or"),
    ('"fqx lox"', "or"),
    ('"lox lox"', "or"),
    ('+"fqx lox" "alpha beta"', "or"),
    ('"fqx lox" "lox lox"', "or"),
    ("fqx onyx", "and"),
    ("fqx nowhere", "and"),
]


def body(k):
    s = "fqx " if k % 3 else ""
    if k % 40 == 0 or (k // 1000) % 37 == 0:
        s += "lox " if k % 4 else "fqx lox "
    if k % 9 == 0:
        s += "lox lox "
    if k % 7 == 0:
        s += "alpha beta "
    if k % 13 == 0:
        s += "omega "
    if k % 50_000 == 11:
        s += "onyx "
    return s + ("rho", "zeta", "kappa")[(k // 17) % 3]


CHILD = r"""
import json, os, sys
os.sched_setaffinity(0, {int(c) for c in sys.argv[2].split(",")})
import korvel
t = korvel.connect(sys.argv[1]).open_table("docs")
queries = json.loads(sys.argv[3])
out = []
for call in range(3):
    for q, mode in queries:
        for k in (1, 10, 1000, 1_000_000):
            got = t.bm25_search("body", q, k, mode=mode, projection=["_id", "score"])
            out.append([q, mode, k, call, [str(i) for i in got.column("_id").to_pylist()], got.column("score").to_pylist()])
print(json.dumps(out))
"""


def cpu_sets():
    # One, two and four of the CPUs this process may use (a machine or container may
    # offer fewer, or others than 0..3), and two with the fast paths off.
    mine = sorted(os.sched_getaffinity(0))
    pick = lambda n: ",".join(str(c) for c in mine[:n])
    sets = [(pick(1), False), (pick(2), False), (pick(4), False), (pick(2), True)]
    return list(dict.fromkeys(sets))


def answers(tmp_path, root, cpus, plain):
    home = tmp_path / ("plain" if plain else "fast") / "xdg"
    (home / "korvel").mkdir(parents=True, exist_ok=True)
    (home / "korvel" / "config.yaml").write_text("diagnostics:\n  disable_fast_paths: true\n" if plain else "{}\n")
    env = dict(os.environ, XDG_CONFIG_HOME=str(home), NO_COLOR="1")
    done = subprocess.run([sys.executable, "-c", CHILD, str(root), cpus, json.dumps(QUERIES)], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_ranged_phrases_and_conjunctions_answer_alike_on_any_cpus_and_path(tmp_path):
    root = tmp_path / "cat"
    t = korvel.connect(str(root)).create_table("docs", SCHEMA, korvel.IndexSpec().fts("body", positions=True))
    for part in range(2):
        t.append([{"k": k, "body": body(k)} for k in range(part * ROWS, (part + 1) * ROWS)])
    steps = [("appended", lambda: None),
             ("optimized", lambda: t.optimize(korvel.OptimizeOptions(min_fill_percent=0))),
             ("deleted", lambda: t.delete("k % 5 = 0 OR k < 3000"))]
    for state, step in steps:
        step()
        got = {(cpus, plain): answers(tmp_path, root, cpus, plain) for cpus, plain in cpu_sets()}
        want = got[cpu_sets()[0]]
        assert all(a[4] for a in want if "nowhere" not in a[0]), state
        for key, other in got.items():
            assert len(other) == len(want), (state, key)
            for a, b in zip(other, want):
                assert a == b, (state, key, a[:4], a[4][:5], b[4][:5])
