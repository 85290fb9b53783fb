"""A search over a table of one superfile whose term index is damaged: the table-wide
counts a complete index owes cannot be read, and every call says so, the first one too,
however the superfile is held."""
import glob

import pyarrow as pa
import pytest

import korvel


def test_every_call_over_one_superfile_reports_the_damaged_index(tmp_path):
    root = str(tmp_path / "db")
    schema = pa.schema([("k", pa.int64()), ("body", pa.large_utf8())])
    t = korvel.connect(root).create_table("docs", schema, korvel.IndexSpec().fts("body"))
    t.append([{"k": k, "body": ("amber " if k % 3 == 0 else "") + "rho zeta"} for k in range(2000)])
    assert t.bm25_search("body", "amber", 3).num_rows == 3
    slices = glob.glob(root + "/*/term-index/slice-*.bin")
    assert slices
    for f in slices:
        with open(f, "wb") as out:
            out.write(b"damaged")
    t = korvel.connect(root).open_table("docs")
    assert t.token_match("body", "rho").num_rows == 2000  # the superfile is now held in memory
    for _ in range(3):
        with pytest.raises(Exception, match="term index unreadable for global stats"):
            t.bm25_search("body", "amber", 3)
