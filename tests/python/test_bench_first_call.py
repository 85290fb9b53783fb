"""The BM25 table benchmark's first-call child, driven with a stand-in for the peer's
binding: what its clock takes in must be what it takes in for ours."""
import json
import sys
import types
from pathlib import Path
from unittest import mock

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"


class Clock:
    """A stand-in for time.perf_counter that moves only when a hit is freed."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


class SlowToFree:
    """A hit whose freeing takes one second on the stand-in clock."""

    def __init__(self, clock):
        self.clock = clock

    def __del__(self):
        self.clock.now += 1.0


def stand_in_peer(clock):
    peer = mock.MagicMock()
    searcher = peer.Index.open.return_value.searcher.return_value
    searcher.search.side_effect = lambda query, k, count: types.SimpleNamespace(hits=[SlowToFree(clock)])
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
    clock = Clock()
    monkeypatch.setitem(sys.modules, "tantivy", stand_in_peer(clock))
    monkeypatch.setattr(table_bm25.time, "perf_counter", clock)
    assert table_bm25.first_call_child(types.SimpleNamespace(first_call_child=str(spec))) == 0
    out = json.loads(capsys.readouterr().out)
    assert clock.now == len(timed)  # every hit was freed, each moving the clock once
    for name in ("lat_us", "lat_parse_us"):
        assert out[name] == [0.0] * len(timed), name
