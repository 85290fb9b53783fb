"""pyarrow reads the superfiles the engine writes: right column types, the krv.* keys in
their fixed order, and region offsets/lengths that point at the region bytes.

The C++ test binary writes the sample files (scripts/test builds it into build/ before
running pytest); the test is skipped when the binary has not been built."""
import json
import os
import pathlib
import subprocess

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _binary():
    for build in (os.environ.get("KORVEL_BUILD_DIR"), "build", "build-superfile"):
        if not build:
            continue
        p = ROOT / build / "tests" / "cpp" / "test_superfile"
        if p.exists():
            return p
    return None


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    exe = _binary()
    if exe is None:
        pytest.skip("test_superfile is not built")
    out = tmp_path_factory.mktemp("superfiles")
    env = dict(os.environ, KORVEL_SUPERFILE_SAMPLE_DIR=str(out))
    subprocess.run([str(exe), "--gtest_filter=SuperfileSampleTest.*"], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    files = {p.name: p for p in out.iterdir()}
    assert set(files) == {"plain.sf.parquet", "regions.sf.parquet", "fts.sf.parquet", "vectors.sf.parquet",
                          "merged.sf.parquet"}
    return files


class _Compact:
    """Just enough of the Thrift compact protocol to list a footer's key/value entries in
    stored order (pyarrow hands them out as an unordered dict)."""

    def __init__(self, b):
        self.b, self.i = b, 0

    def byte(self):
        self.i += 1
        return self.b[self.i - 1]

    def varint(self):
        v = shift = 0
        while True:
            c = self.byte()
            v |= (c & 0x7F) << shift
            shift += 7
            if not c & 0x80:
                return v

    def skip(self, t):
        if t in (1, 2):
            return
        if t == 3:
            self.i += 1
        elif t in (4, 5, 6):
            self.varint()
        elif t == 7:
            self.i += 8
        elif t == 8:
            n = self.varint()
            self.i += n
        elif t in (9, 10):
            n, et = self.list_header()
            for _ in range(n):
                self.i += 1 if et in (1, 2) else 0
                if et not in (1, 2):
                    self.skip(et)
        elif t == 11:
            n = self.varint()
            if n:
                kv = self.byte()
                for _ in range(n):
                    self.skip(kv >> 4)
                    self.skip(kv & 15)
        elif t == 12:
            for _, ft in self.fields():
                self.skip(ft)
        else:
            raise ValueError(f"type {t}")

    def list_header(self):
        h = self.byte()
        n = h >> 4
        if n == 15:
            n = self.varint()
        return n, h & 15

    def fields(self):
        last = 0
        while True:
            h = self.byte()
            if h == 0:
                return
            delta, t = h >> 4, h & 15
            if delta:
                last += delta
            else:
                z = self.varint()
                last = (z >> 1) ^ -(z & 1)
            yield last, t

    def string(self):
        n = self.varint()
        self.i += n
        return self.b[self.i - n:self.i].decode()


def _footer_entries(data):
    n = int.from_bytes(data[-8:-4], "little")
    c = _Compact(data[len(data) - 8 - n:len(data) - 8])
    out = []
    for fid, t in c.fields():
        if fid != 5:
            c.skip(t)
            continue
        count, _ = c.list_header()
        for _ in range(count):
            entry = {}
            for kid, kt in c.fields():
                entry[kid] = c.string() if kt == 8 else c.skip(kt)
            out.append((entry[1], entry.get(2)))
    return out


def _krv(path):
    entries = _footer_entries(path.read_bytes())
    # pyarrow sees the same entries.
    assert pq.read_metadata(path).metadata == {k.encode(): v.encode() for k, v in entries}
    keys = [k for k, _ in entries]
    return keys, {k: v for k, v in entries if k.startswith("krv.")}


def test_plain_superfile_reads_back(samples):
    path = samples["plain.sf.parquet"]
    table = pq.read_table(path)
    assert table.num_rows == 2500
    assert table.schema.field("_id").type == pa.decimal128(38, 0)
    assert table.schema.field("title").type == pa.large_string()
    assert table.schema.field("n").type == pa.int64()
    assert table.column("title")[7].as_py() == "title 7"
    ids = table.column("_id").to_pylist()
    assert ids[:4] == [0, 1, 2, -3]
    keys, kv = _krv(path)
    assert keys[0] == "ARROW:schema"
    assert [k for k in keys if k.startswith("krv.")] == [
        "krv.format", "krv.format_version", "krv.id_column", "krv.n_docs", "krv.builder",
        "krv.schema_id", "krv.ids.layout", "krv.ids.offset", "krv.ids.length"]
    assert kv["krv.format"] == "korvel-superfile"
    assert kv["krv.format_version"] == "1.1.0"
    assert kv["krv.n_docs"] == "2500"
    assert kv["krv.ids.layout"] == "packed"
    # The stable-id region starts with its header: n, 1024, ceil(n / 1024), 0.
    data = path.read_bytes()
    off, length = int(kv["krv.ids.offset"]), int(kv["krv.ids.length"])
    footer_len = int.from_bytes(data[-8:-4], "little")
    assert off + length == len(data) - 8 - footer_len
    header = [int.from_bytes(data[off + 4 * i: off + 4 * i + 4], "little") for i in range(4)]
    assert header == [2500, 1024, 3, 0]


def test_regions_sit_between_body_and_footer(samples):
    path = samples["regions.sf.parquet"]
    table = pq.read_table(path)
    assert table.num_rows == 300
    assert table.schema.field("title").type == pa.large_string()
    keys, kv = _krv(path)
    assert [k for k in keys if k.startswith("krv.")] == [
        "krv.format", "krv.format_version", "krv.id_column", "krv.n_docs", "krv.builder",
        "krv.schema_id", "krv.fts.columns", "krv.ids.layout", "krv.fts.offset", "krv.fts.length",
        "krv.vec.offset", "krv.vec.length", "krv.ids.offset", "krv.ids.length"]
    data = path.read_bytes()
    fts = (int(kv["krv.fts.offset"]), int(kv["krv.fts.length"]))
    vec = (int(kv["krv.vec.offset"]), int(kv["krv.vec.length"]))
    ids = (int(kv["krv.ids.offset"]), int(kv["krv.ids.length"]))
    assert data[fts[0]:fts[0] + fts[1]] == b"\xf7" * 1000
    assert data[vec[0]:vec[0] + vec[1]] == b"\xec" * 333
    assert vec[0] == fts[0] + fts[1] and ids[0] == vec[0] + vec[1]
    # The body ends where the full-text region begins: every column chunk lies before it.
    md = pq.read_metadata(path)
    for g in range(md.num_row_groups):
        for c in range(md.num_columns):
            col = md.row_group(g).column(c)
            start = col.dictionary_page_offset if col.has_dictionary_page else col.data_page_offset
            assert start + col.total_compressed_size <= fts[0]
    assert kv["krv.fts.columns"] == (
        '[{"name":"title","field_id":1,"tokenizer":"standard","k1":1.2,"b":0.75,'
        '"analysis_revision":1}]')


def test_full_text_region_written_by_the_builder(samples):
    path = samples["fts.sf.parquet"]
    table = pq.read_table(path)
    assert table.num_rows == 300
    # "body" is indexed but not stored: it is not a column of the Parquet body.
    assert table.schema.names == ["_id", "title", "n"]
    assert table.schema.field("title").type == pa.large_string()
    assert table.column("_id").to_pylist()[:3] == [0, 11, 22]
    keys, kv = _krv(path)
    assert [k for k in keys if k.startswith("krv.")] == [
        "krv.format", "krv.format_version", "krv.id_column", "krv.n_docs", "krv.builder",
        "krv.schema_id", "krv.fts.columns", "krv.ids.layout", "krv.fts.offset", "krv.fts.length",
        "krv.ids.offset", "krv.ids.length"]
    data = path.read_bytes()
    off, length = int(kv["krv.fts.offset"]), int(kv["krv.fts.length"])
    ids_off = int(kv["krv.ids.offset"])
    assert ids_off == off + length
    region = data[off:off + length]
    # Header: magic, version, n_columns, n_docs.
    assert region[:8] == b"KRVFTS01"
    assert int.from_bytes(region[8:12], "little") == 7
    assert int.from_bytes(region[12:16], "little") == 2
    assert int.from_bytes(region[16:20], "little") == 300


@pytest.mark.parametrize("name,rows", [("vectors.sf.parquet", 300), ("merged.sf.parquet", 298)])
def test_vector_region_written_by_the_builder(samples, name, rows):
    path = samples[name]
    table = pq.read_table(path)
    assert table.num_rows == rows
    # Vector values travel in the vector region, never in the body.
    assert table.schema.names == ["_id", "title", "n"]
    assert table.schema.field("_id").type == pa.decimal128(38, 0)
    assert table.schema.field("title").type == pa.large_string()
    keys, kv = _krv(path)
    assert [k for k in keys if k.startswith("krv.")] == [
        "krv.format", "krv.format_version", "krv.id_column", "krv.n_docs", "krv.builder",
        "krv.schema_id", "krv.fts.columns", "krv.vec.columns", "krv.ids.layout", "krv.fts.offset",
        "krv.fts.length", "krv.vec.offset", "krv.vec.length", "krv.ids.offset", "krv.ids.length"]
    assert kv["krv.n_docs"] == str(rows)
    cols = json.loads(kv["krv.vec.columns"])
    assert [(c["column"], c["dim"], c["metric"]) for c in cols] == [("emb", 16, "l2sq"), ("emb2", 24, "cosine")]
    data = path.read_bytes()
    fts = (int(kv["krv.fts.offset"]), int(kv["krv.fts.length"]))
    vec = (int(kv["krv.vec.offset"]), int(kv["krv.vec.length"]))
    ids = (int(kv["krv.ids.offset"]), int(kv["krv.ids.length"]))
    assert vec[0] == fts[0] + fts[1] and ids[0] == vec[0] + vec[1]
    footer_len = int.from_bytes(data[-8:-4], "little")
    assert ids[0] + ids[1] == len(data) - 8 - footer_len
    region = data[vec[0]:vec[0] + vec[1]]
    # Header: magic, version 1 (one subsection per column), two columns, n_docs.
    assert region[:8] == b"KRVVEC01"
    assert int.from_bytes(region[8:12], "little") == 1
    assert int.from_bytes(region[12:16], "little") == 2
    assert int.from_bytes(region[16:24], "little") == rows
