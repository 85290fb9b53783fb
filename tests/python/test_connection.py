import json
import os
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

import korvel

SCHEMA = pa.schema(
    [
        ("title", pa.large_utf8()),
        ("body", pa.large_utf8()),
        ("emb", pa.list_(pa.float32(), 16)),
    ]
)
SPEC = korvel.IndexSpec().fts("body", stopwords="english").vector("emb", 16, "cosine")


@pytest.fixture(params=["memory", "local", "s3"])
def catalog(request, tmp_path):
    """(connect keyword arguments, local root or None) for each kind of backend."""
    if request.param == "memory":
        return {"uri": "memory://"}, None
    if request.param == "local":
        return {"uri": str(tmp_path / "cat")}, tmp_path / "cat"
    uri, options = request.getfixturevalue("s3_catalog")
    return {"uri": uri, "storage_options": options}, None


def connect(args):
    args = dict(args)
    return korvel.connect(args.pop("uri"), **args)


def test_create_list_open_drop(catalog):
    args, root = catalog
    db = connect(args)
    assert db.list_tables() == []
    db.create_database()
    table = db.create_table("docs", SCHEMA, SPEC)
    assert table.schema() == SCHEMA
    db.create_table("B", SCHEMA, korvel.IndexSpec())
    db.create_table("a", SCHEMA, korvel.IndexSpec())
    assert db.list_tables() == ["B", "a", "docs"]

    with pytest.raises(ValueError, match=r"^create_table\(docs\): docs$"):
        db.create_table("docs", SCHEMA, korvel.IndexSpec())
    assert db.open_table("docs").schema() == SCHEMA
    doc = db.schema("docs")
    fields = {f["name"]: f for f in doc["fields"]}
    assert fields["body"]["index"]["kind"] == "fts"
    assert fields["emb"]["index"]["metric"] == "cosine"
    assert doc["schema_id"] == 1

    if args["uri"] != "memory://":
        again = connect(args)  # a second connection finds the tables in storage
        assert again.list_tables() == ["B", "a", "docs"]
        assert again.open_table("docs").schema() == SCHEMA

    locations = {}
    if root is not None:
        locations = {p.name.split("-")[0]: p for p in root.iterdir() if not p.name.startswith("_")}
    db.drop_table("a", purge=False)
    db.drop_table("docs")
    db.drop_table("never-there")
    assert db.list_tables() == ["B"]
    with pytest.raises(KeyError, match="open_table"):
        db.open_table("docs")
    if root is not None:
        assert locations["a"].exists() and any(locations["a"].rglob("*"))
        assert not locations["docs"].exists()


@pytest.mark.parametrize(
    "name",
    ["", "_hidden", "a b", "a.b", "a/b", "..", "../etc", "a\x00b", "caf\u00e9", "/abs"],
)
def test_unsafe_table_names_are_refused(tmp_path, name):
    db = korvel.connect(str(tmp_path / "cat"))
    with pytest.raises(RuntimeError, match="invalid table name"):
        db.create_table(name, SCHEMA, korvel.IndexSpec())
    assert db.list_tables() == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cat"]
    assert list((tmp_path / "cat").iterdir()) == []


def test_hostile_catalog_document_is_refused_and_nothing_outside_is_touched(tmp_path):
    root = tmp_path / "cat"
    db = korvel.connect(str(root))
    db.create_table("victim", SCHEMA, korvel.IndexSpec())
    victim = next(p.name for p in root.iterdir() if p.name.startswith("victim-"))
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious").write_text("keep")
    doc_path = root / "_catalog" / "current"
    doc = json.loads(doc_path.read_text())
    entry = doc["tables"]["victim"]
    hostile = {"up": "../outside", "abs": str(outside), "empty": "", "other": victim, "nl": "nl-1\n-0"}
    for name, location in hostile.items():
        doc["tables"][name] = dict(entry, location=location)
    doc_path.write_text(json.dumps(doc))
    for name in hostile:
        with pytest.raises(RuntimeError, match="unsafe location"):
            db.open_table(name)
        with pytest.raises(RuntimeError, match="unsafe location"):
            db.drop_table(name)
    assert (outside / "precious").read_text() == "keep"
    assert db.list_tables() == ["victim"]
    assert db.open_table("victim").schema() == SCHEMA


@pytest.mark.parametrize(
    "uri, text",
    [
        ("https://user:s3cr3t@h.example/db", "must not carry user info"),
        ("http://localhost:1@evil.example/db", "must not carry user info"),
        ("http://evil.example/db", "only allowed for localhost"),
        ("https://h.example/a/b", "invalid database name"),
        ("ftp://x", "unsupported catalog URI scheme"),
        ("s3://", "s3 URI missing bucket"),
    ],
)
def test_unsafe_uris_are_refused(uri, text):
    with pytest.raises(RuntimeError, match=text) as info:
        korvel.connect(uri)
    assert "s3cr3t" not in str(info.value)


def test_a_refused_create_leaves_nothing_behind(tmp_path):
    db = korvel.connect(str(tmp_path / "cat"))
    for spec in [korvel.IndexSpec().fts("body", k1=0.0, b=0.5), korvel.IndexSpec().fts("nope")]:
        with pytest.raises(ValueError):
            db.create_table("t", SCHEMA, spec)
    assert list((tmp_path / "cat").iterdir()) == []


def test_validate_reads_the_catalog_at_connect(tmp_path):
    (tmp_path / "_catalog").mkdir()
    (tmp_path / "_catalog" / "current").write_text('{"catalog_id": 1}')
    with pytest.raises(RuntimeError, match="^corrupt catalog: missing field `tables`"):
        korvel.connect(str(tmp_path), validate=True)
    lazy = korvel.connect(str(tmp_path))
    with pytest.raises(RuntimeError, match="corrupt catalog"):
        lazy.list_tables()


def test_connect_argument_errors():
    korvel.connect("memory://", storage_options={}, validate=None, cold_fetch_mode="RANGE_ONLY")
    cases = [
        (dict(cold_fetch_mode="bogus"), ValueError, 'unknown cold_fetch_mode "bogus"'),
        (dict(validate=1), TypeError, "argument 'validate'"),
        (dict(storage_options={"a": 1}), TypeError, "argument 'storage_options'"),
        (dict(storage_options=[("a", "b")]), TypeError, "argument 'storage_options'"),
        (dict(cache_budget_bytes=-1), OverflowError, None),
        (dict(cache_dir=3), TypeError, "argument 'cache_dir'"),
    ]
    for kwargs, exc, text in cases:
        with pytest.raises(exc, match=text):
            korvel.connect("memory://", **kwargs)
    with pytest.raises(TypeError):
        korvel.connect("memory://", {})
    db = korvel.connect("memory://")
    with pytest.raises(TypeError, match="argument 'purge'"):
        db.drop_table("t", purge=None)
    with pytest.raises(TypeError, match="argument 'name'"):
        db.open_table(b"t")
    with pytest.raises(TypeError, match="argument 'indexes'"):
        db.create_table("t", SCHEMA, object())


def test_index_spec_is_immutable_and_checked_at_create():
    base = korvel.IndexSpec()
    assert base.fts("body") is not base
    assert repr(base) == "IndexSpec()"
    db = korvel.connect("memory://")
    refused = [
        (korvel.IndexSpec().fts("body", stopwords="English"), ValueError, 'unknown stopwords "English"'),
        (korvel.IndexSpec().fts("body", stemmer="porter"), ValueError, 'unknown stemmer "porter"'),
        (korvel.IndexSpec().fts("body", k1=1.5), ValueError, "pass k1 and b together, or neither"),
        (korvel.IndexSpec().vector("emb", 16, "Manhattan"), ValueError, 'unknown metric "manhattan"'),
        (korvel.IndexSpec().fts("body", analyzer="whitespace"), ValueError, 'unsupported analyzer "whitespace"'),
        (korvel.IndexSpec().fts("body", k1=0.0, b=0.5), ValueError, "BM25 k1 must be finite"),
        # The full-text declarations are converted first.
        (korvel.IndexSpec().vector("emb", 16, "bad").fts("body", stopwords="x"), ValueError, "unknown stopwords"),
    ]
    for spec, exc, text in refused:
        with pytest.raises(exc, match=text):
            db.create_table("t", SCHEMA, spec)
    assert db.list_tables() == []
    for metric, stored in [("DOT", "negdot"), ("L2", "l2sq"), ("Cosine", "cosine")]:
        db.create_table(f"t_{stored}", SCHEMA, korvel.IndexSpec().vector("emb", 16, metric))
        fields = {f["name"]: f for f in db.schema(f"t_{stored}")["fields"]}
        assert fields["emb"]["index"]["metric"] == stored
    argument_errors = [
        (lambda: korvel.IndexSpec().fts("body", stored=None), TypeError, "argument 'stored'"),
        (lambda: korvel.IndexSpec().fts("body", positions=1), TypeError, "argument 'positions'"),
        (lambda: korvel.IndexSpec().fts("body", k1="x", b=0.5), TypeError, "argument 'k1'"),
        (lambda: korvel.IndexSpec().fts(3), TypeError, "argument 'column'"),
        (lambda: korvel.IndexSpec().vector("emb", -1, "cosine"), OverflowError, None),
        # stopwords is keyword-only
        (lambda: korvel.IndexSpec().fts("body", "standard", True, None, None, "english"), TypeError, None),
    ]
    for call, exc, text in argument_errors:
        with pytest.raises(exc, match=text):
            call()


RACE_CHILD = textwrap.dedent(
    """
    import os, sys, time
    import pyarrow as pa, korvel
    root, name, gate = sys.argv[1:4]
    db = korvel.connect(root)
    while not os.path.exists(gate):
        time.sleep(0.001)
    try:
        db.create_table(name, pa.schema([("body", pa.large_utf8())]), korvel.IndexSpec().fts("body"))
        print("ok")
    except ValueError as e:
        print("lost:" + str(e))
    """
)


def run_race(tmp_path, names):
    gate = tmp_path / "go"
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", RACE_CHILD, str(tmp_path / "cat"), name, str(gate)],
            stdout=subprocess.PIPE,
            text=True,
        )
        for name in names
    ]
    gate.write_text("")
    return [p.communicate(timeout=120)[0].strip() for p in procs]


def test_processes_racing_for_one_name_have_one_winner(tmp_path):
    results = run_race(tmp_path, ["t"] * 4)
    assert sorted(results) == ["lost:create_table(t): t"] * 3 + ["ok"]
    db = korvel.connect(str(tmp_path / "cat"))
    assert db.list_tables() == ["t"]
    db.open_table("t")
    # Each loser removed the storage it had written: only the winner's location remains.
    assert len([p for p in (tmp_path / "cat").iterdir() if p.name.startswith("t-")]) == 1


def test_processes_creating_different_names_all_land(tmp_path):
    assert run_race(tmp_path, ["a", "b", "c"]) == ["ok"] * 3
    assert korvel.connect(str(tmp_path / "cat")).list_tables() == ["a", "b", "c"]


def test_secrets_never_reach_the_log(s3_catalog):
    uri, options = s3_catalog
    script = textwrap.dedent(
        f"""
        import pyarrow as pa, korvel
        db = korvel.connect({uri!r}, storage_options={options!r}, validate=True)
        db.create_table("t", pa.schema([("body", pa.large_utf8())]), korvel.IndexSpec().fts("body"))
        db.open_table("t"); db.list_tables(); db.drop_table("t")
        try:
            korvel.connect("https://user:s3cr3t-in-url@h.example/db")
        except RuntimeError as e:
            print(e)
        """
    )
    env = dict(os.environ, SPDLOG_LEVEL="trace", NO_COLOR="1")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    text = out.stdout + out.stderr
    assert "catalog connected" in text and "created table" in text
    assert options["aws_secret_access_key"] not in text
    assert "s3cr3t-in-url" not in text
