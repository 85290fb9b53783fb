"""The BM25 table benchmark's first-call child, driven with a stand-in for the peer's
binding: what its clock takes in must be what it takes in for ours."""
import json
import sys
import time
import types
from pathlib import Path
from unittest import mock

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"


class SlowToFree:
    """A hit whose freeing takes a known, long time."""

    def __del__(self):
        time.sleep(0.02)


def stand_in_peer():
    peer = mock.MagicMock()
    searcher = peer.Index.open.return_value.searcher.return_value
    searcher.search.side_effect = lambda query, k, count: types.SimpleNamespace(hits=[SlowToFree()])
    return peer


@pytest.fixture
def table_bm25(monkeypatch):
    monkeypatch.syspath_prepend(str(BENCH))
    import run_table_bm25
    return run_table_bm25


def test_peer_first_calls_leave_freeing_their_hits_untimed(table_bm25, tmp_path, monkeypatch, capsys):
    # Our results are freed after the timed calls; the peer's timing must not hold the
    # freeing of its hits either, or the ratio leans our way by what that freeing costs.
    timed = [["term1", "or", "fox", 10], ["and2", "and", "red fox", 100], ["phrase", "phrase", "red fox", 10]]
    spec = tmp_path / "spec.json"
    spec.write_text(json.dumps({"engine": "tantivy", "path": str(tmp_path), "timed": timed, "warm": [],
                                "order": [2, 0, 1], "flush_bytes": 0}))
    monkeypatch.setitem(sys.modules, "tantivy", stand_in_peer())
    assert table_bm25.first_call_child(types.SimpleNamespace(first_call_child=str(spec))) == 0
    out = json.loads(capsys.readouterr().out)
    for name in ("lat_us", "lat_parse_us"):
        assert len(out[name]) == len(timed)
        assert max(out[name]) < 15_000, (name, out[name])
