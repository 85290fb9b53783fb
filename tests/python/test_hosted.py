"""The hosted client end to end: korvel.connect of an http(s) database URI, driven
through the Python classes against the fake service in fakes/hosted_fake.py."""
import json
import math
import os
import shutil
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

import korvel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes"))
from hosted_fake import HostedFake  # noqa: E402

KEY = "sk-live-0123456789-never-printed"
SCHEMA = pa.schema(
    [("title", pa.utf8()), ("body", pa.utf8()), ("n", pa.int64()), ("emb", pa.list_(pa.float32(), 2))]
)
ROWS = [
    {"title": "a", "body": "the quick brown fox", "n": 1, "emb": [0.0, 0.0]},
    {"title": "b", "body": "a lazy dog", "n": 2, "emb": [1.0, 0.0]},
    {"title": "c", "body": "the fox and the dog", "n": 3, "emb": [0.0, 1.0]},
]


@pytest.fixture
def fake():
    f = HostedFake(KEY)
    yield f
    f.stop()


@pytest.fixture
def docs(fake):
    db = korvel.connect(fake.url("sales"), api_key=KEY)
    db.create_database()
    t = db.create_table("docs", SCHEMA, korvel.IndexSpec().fts("body").vector("emb", 2, "l2sq"))
    t.append(pa.Table.from_pylist(ROWS[:2], schema=SCHEMA))
    t.append([ROWS[2]])
    return db, t


def titles(result):
    return result.column("title").to_pylist()


def test_every_operation_round_trips(fake, docs):
    db, t = docs
    with pytest.raises(ValueError, match="create_database: database sales already exists"):
        db.create_database()
    assert db.list_tables() == ["docs"]
    opened = db.open_table("docs")
    # The indexed text column declared `string` is stored as `large_string`.
    assert opened.schema() == SCHEMA.set(1, pa.field("body", pa.large_utf8()))

    assert titles(opened.bm25_search("body", "fox dog", 2, projection=["title", "score"])) == ["c", "a"]
    assert titles(opened.bm25_search("body", "fox dog", 5, mode="and", projection=["title"])) == ["c"]
    assert opened.count("body", "fox") == 2
    assert sorted(titles(opened.token_match("body", "dog", projection=["title"]))) == ["b", "c"]
    assert titles(opened.exact_match("title", "b", projection=["title"])) == ["b"]
    assert titles(opened.vector_search("emb", [0.9, 0.1], 1, projection=["title"])) == ["b"]
    filtered = opened.vector_search("emb", [0.9, 0.1], 1, "body", "fox", projection=["title"])
    assert titles(filtered) == ["a"]
    assert titles(opened.hybrid_search("body", "lazy", "emb", [1.0, 0.0], 1, projection=["title"])) == ["b"]
    # The service answers "nothing" with an empty body: an empty table, not an error.
    assert opened.bm25_search("body", "zebra", 3).num_rows == 0

    stats = opened.delete("title = 'c'")
    assert (stats.matched, stats.n_tombstoned, stats.n_not_found) == (1, 1, 0)
    stats = opened.update("n = 2", [{"title": "b2", "body": "a lazy cat", "n": 2, "emb": [1.0, 0.0]}])
    assert stats.matched == 1
    assert sorted(db.query_sql("SELECT * FROM docs").column("title").to_pylist()) == ["a", "b2"]
    with pytest.raises(RuntimeError, match="query_sql: server returned 400"):
        db.query_sql("SELECT count(*) FROM docs")

    db.drop_table("docs", purge=False)
    assert db.list_tables() == []
    with pytest.raises(KeyError, match="open_table\\(docs\\): schema: table docs not found"):
        db.open_table("docs")

    requests = fake.state.requests
    assert all(r["headers"]["Authorization"] == f"Bearer {KEY}" for r in requests)
    assert json.loads(requests[0]["body"]) == {"name": "sales"} and requests[0]["path"] == "/v1/databases"
    create = json.loads(next(r["body"] for r in requests if r["path"] == "/v1/create_table/sales"))
    assert create["indexes"] == {
        "fts": [{"analyzer": "standard", "b": 0.75, "column": "body", "k1": 1.2}],
        "vector": [{"column": "emb", "dim": 2, "metric": "l2sq"}],
    }
    deletes = [r for r in requests if r["path"] == "/v1/delete/sales"]
    assert deletes[0]["query"] == {"table": "docs", "predicate": "title = 'c'"} and deletes[0]["body"] == b""


def test_what_the_wire_cannot_carry_is_refused_locally(fake, docs):
    db, t = docs
    before = len(fake.state.requests)
    with pytest.raises(ValueError, match="bm25 parameter overrides"):
        t.bm25_search("body", "fox", 3, k1=2.0, b=0.5)
    with pytest.raises(ValueError, match="non-finite"):
        t.vector_search("emb", [math.nan, 0.0], 3)
    with pytest.raises(RuntimeError, match='append_named\\("feed"\\) is not available on a hosted table'):
        t.append_named([ROWS[0]], "feed")
    with pytest.raises(ValueError):
        t.append([{"title": "x", "n": "not a number"}])
    with pytest.raises(ValueError, match="more than 1024 AND/OR connectives"):
        t.delete(" OR ".join(f"n = {i}" for i in range(1100)))
    with pytest.raises(RuntimeError, match="gc requires a storage backend"):
        t.gc(3600)
    with pytest.raises(ValueError, match="reindex requires durable storage"):
        t.reindex_plan()
    with pytest.raises(ValueError, match="reindex requires durable storage"):
        t.reindex()
    with pytest.raises(RuntimeError, match="^optimize requires a storage backend$"):
        t.optimize()
    with pytest.raises(RuntimeError, match="the schema document is not available over a hosted connection"):
        db.schema("docs")
    with pytest.raises(RuntimeError, match="apply_schema\\(docs\\): the schema document is not available"):
        db.schema("docs", {"fields": [{"name": "x", "type": "i64"}]})
    with pytest.raises(ValueError, match='invalid predicate "n >< 1"'):
        t.delete("n >< 1")
    with pytest.raises(ValueError, match="reindex requires durable storage"):
        t.index_staleness()
    assert len(fake.state.requests) == before


@pytest.mark.parametrize(
    "status, body, headers, error, message",
    [
        (401, b"invalid api key", {}, RuntimeError, "list_tables: unauthorized \\(check the API key\\): invalid api key"),
        (403, b"", {}, RuntimeError, "unauthorized"),
        (404, b"no database", {}, KeyError, "list_tables: no database"),
        (409, b"busy", {}, ValueError, "list_tables: busy"),
        (412, b"stale", {}, korvel.ConflictError, "list_tables: stale"),
        (503, b"try later", {}, RuntimeError, "list_tables: server returned 503: try later"),
        (307, b"", {"Location": "https://evil.example/v1/list_tables/sales"}, RuntimeError, "server returned 307"),
        (200, b"[1, 2", {"Content-Type": "application/json"}, RuntimeError, "list_tables: parsing response: "),
        (200, b'{"a": 1}', {"Content-Type": "application/json"}, RuntimeError, "was not a JSON array"),
    ],
)
def test_error_replies_are_clear(fake, status, body, headers, error, message):
    db = korvel.connect(fake.url("sales"), api_key=KEY)
    fake.state.replies.append((status, body, headers))
    with pytest.raises(error, match=message):
        db.list_tables()
    assert len(fake.state.requests) == 1  # a redirect is never followed


def test_wrong_key_and_time_outs(fake):
    fake.state.databases["sales"] = {}
    with pytest.raises(RuntimeError, match="unauthorized"):
        korvel.connect(fake.url("sales"), api_key="wrong").list_tables()
    db = korvel.connect(fake.url("sales"), api_key=KEY, storage_options={"timeout": "1s"})
    fake.state.stall = True
    with pytest.raises(RuntimeError, match="list_tables: transport error: "):
        db.list_tables()


def test_the_key_comes_from_the_caller_or_the_environment(fake, monkeypatch):
    monkeypatch.setenv("KORVEL_API_KEY", KEY)
    with pytest.raises(ValueError, match="KORVEL_API_KEY"):
        korvel.connect(fake.url("sales"), api_key="")
    fake.state.databases["sales"] = {}
    assert korvel.connect(fake.url("sales")).list_tables() == []
    monkeypatch.setenv("KORVEL_API_KEY", "")
    with pytest.raises(ValueError, match="needs an API key"):
        korvel.connect(fake.url("sales"))
    assert len(fake.state.requests) == 1  # connecting sends nothing


def test_the_api_key_reaches_no_log_line(fake):
    fake.state.databases["sales"] = {}
    script = textwrap.dedent(
        f"""
        import pyarrow as pa, korvel
        db = korvel.connect({fake.url("sales")!r}, api_key={KEY!r}, storage_options={{"timeout": "1s"}})
        t = db.create_table("t", pa.schema([("body", pa.utf8())]), korvel.IndexSpec().fts("body"))
        t.append([{{"body": "hello"}}])
        print(db.list_tables(), t.count("body", "hello"), repr(db), repr(t))
        for bad in ("https://user:{KEY}@h.example/db",):
            try:
                korvel.connect(bad)
            except Exception as e:
                print(type(e).__name__, e)
        try:
            korvel.connect({fake.url("nope")!r}, api_key={KEY!r}).open_table("t")
        except Exception as e:
            print(type(e).__name__, e)
        """
    )
    env = dict(os.environ, SPDLOG_LEVEL="trace", NO_COLOR="1")
    env.pop("KORVEL_API_KEY", None)
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    text = out.stdout + out.stderr
    assert "catalog connected (remote)" in text and "hosted request" in text and "POST /v1/append/sales" in text
    assert "KeyError" in text
    assert KEY not in text


def test_tls_peers_are_verified(tmp_path):
    if not shutil.which("openssl"):
        pytest.skip("no openssl command to make a certificate")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost", "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True,
    )
    fake = HostedFake(KEY, certfile=str(cert), keyfile=str(key))
    try:
        fake.state.databases["sales"] = {}
        with pytest.raises(RuntimeError, match="transport error"):
            korvel.connect(fake.url("sales"), api_key=KEY).list_tables()
        trusted = korvel.connect(fake.url("sales"), api_key=KEY, storage_options={"ca_certificate": str(cert)})
        assert trusted.list_tables() == []
    finally:
        fake.stop()


def test_calls_release_the_interpreter_lock(fake, docs):
    """While an engine call waits on the network, other Python threads run: the fake
    service itself is Python in this process, and so is this test's own waiting."""
    import threading
    import time

    db, t = docs
    fake.state.stall = True
    fake.state.release.clear()
    done = {}
    calls = {
        "list_tables": db.list_tables,
        "bm25_search": lambda: t.bm25_search("body", "fox", 3),
        "vector_search": lambda: t.vector_search("emb", [0.0, 0.0], 1),
        "append": lambda: t.append([ROWS[0]]),
        "query_sql": lambda: db.query_sql("SELECT * FROM docs"),
    }
    def run(name, call):
        try:
            done[name] = call()
        except Exception as e:  # noqa: BLE001  (reported by the assertion below)
            done[name] = e

    threads = [threading.Thread(target=run, args=item) for item in calls.items()]
    before = len(fake.state.requests)
    for th in threads:
        th.start()
    deadline = time.monotonic() + 10
    while len(fake.state.requests) < before + len(calls) and time.monotonic() < deadline:
        time.sleep(0.01)  # needs the lock the callers gave up
    arrived = len(fake.state.requests) - before
    fake.state.stall = False
    fake.state.release.set()
    for th in threads:
        th.join(30)
    assert arrived == len(calls)
    assert sorted(done) == sorted(calls)
    assert not [r for r in done.values() if isinstance(r, Exception)], done
