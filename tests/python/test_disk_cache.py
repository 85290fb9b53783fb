"""The local disk cache from Python: every cold-fetch mode answers as a connection
without a cache does, holed copies made by the background fill serve vector search and
survive a restart, and connections and processes share one cache directory."""
import math
import random
import subprocess
import sys
import textwrap
import time

import pyarrow as pa
import pytest

import korvel

DIM = 16
N = 300
SCHEMA = pa.schema([("body", pa.large_utf8()), ("n", pa.int64()), ("emb", pa.list_(pa.float32(), DIM))])
MODES = ["lazy_foreground_with_background_fill", "hybrid_with_prefetch", "range_only"]


def vec(i):
    rnd = random.Random(i)
    v = [rnd.gauss(0, 1) for _ in range(DIM)]
    norm = math.sqrt(sum(x * x for x in v))
    return [x / norm for x in v]


def build(root):
    db = korvel.connect(root)
    t = db.create_table("docs", SCHEMA, korvel.IndexSpec().fts("body").vector("emb", DIM, "l2sq"))
    for start in range(0, N, 100):
        t.append([{"body": f"word{i % 7} row{i}", "n": i, "emb": vec(i)} for i in range(start, start + 100)])
    t.optimize()  # the vectors move into the hidden index's cells
    return db


def answers(db):
    t = db.open_table("docs")
    return (
        t.bm25_search("body", "word3", 20, projection=["n"]).column("n").to_pylist(),
        [t.vector_search("emb", vec(i), 5, projection=["n"]).column("n").to_pylist() for i in (0, 57, 299)],
        db.query_sql("SELECT count(*) AS c, sum(n) AS s FROM docs WHERE n % 5 = 1").to_pylist(),
    )


def wait_for(predicate, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


@pytest.fixture(scope="module")
def table_root(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("cache") / "cat")
    build(root)
    return root


@pytest.mark.parametrize("mode", MODES[:2])
def test_every_cold_fetch_mode_answers_alike(table_root, tmp_path, mode):
    want = answers(korvel.connect(table_root))
    assert answers(korvel.connect(table_root, cold_fetch_mode="range_only")) == want  # reads ranges, keeps none
    cache = tmp_path / mode
    cold = answers(korvel.connect(table_root, cache_dir=str(cache), cold_fetch_mode=mode))
    assert cold == want
    assert any(p.is_file() for p in cache.rglob("*")), "the cache kept something"
    warm = answers(korvel.connect(table_root, cache_dir=str(cache), cold_fetch_mode=mode))
    assert warm == want


def test_holed_copies_serve_vector_search_and_survive_a_restart(table_root, tmp_path):
    want = answers(korvel.connect(table_root))
    cache = tmp_path / "c"
    db = korvel.connect(table_root, cache_dir=str(cache), cold_fetch_mode=MODES[0])
    assert answers(db) == want
    # The fill copies each superfile in the background; one with a vector blob becomes a
    # holed copy whose blob is read through the block file.
    assert wait_for(lambda: any(cache.rglob("*.hole"))), sorted(p.name for p in cache.rglob("*"))
    assert wait_for(lambda: not any(cache.rglob("*.tmp")))
    assert answers(db) == want
    del db
    holes = sorted(p.name for p in cache.rglob("*.hole"))
    restarted = korvel.connect(table_root, cache_dir=str(cache), cold_fetch_mode=MODES[0])
    assert answers(restarted) == want
    assert set(holes) <= {p.name for p in cache.rglob("*.hole")}, "the restart adopted the holed copies"


def test_two_connections_share_one_cache_directory(table_root, tmp_path):
    want = answers(korvel.connect(table_root))
    cache = str(tmp_path / "shared")
    a = korvel.connect(table_root, cache_dir=cache)
    b = korvel.connect(table_root, cache_dir=cache)
    for _ in range(3):
        assert answers(a) == want
        assert answers(b) == want


def test_processes_share_one_cache_directory(table_root, tmp_path):
    want = answers(korvel.connect(table_root))
    cache = str(tmp_path / "shared")
    child = textwrap.dedent(
        f"""
        import sys
        sys.path[:0] = {sys.path!r}
        import korvel
        sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})
        from test_disk_cache import answers
        db = korvel.connect({table_root!r}, cache_dir={cache!r})
        for _ in range(3):
            print(repr(answers(db)), flush=True)
        """
    )
    procs = [subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE, text=True) for _ in range(2)]
    mine = korvel.connect(table_root, cache_dir=cache)
    assert answers(mine) == want
    for p in procs:
        out, _ = p.communicate(timeout=120)
        assert p.returncode == 0
        lines = out.strip().splitlines()
        assert len(lines) == 3
        assert all(line == repr(want) for line in lines)
