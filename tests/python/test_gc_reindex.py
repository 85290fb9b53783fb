"""Table maintenance from Python: the storage sweep and the index staleness reports,
with their option and report classes and the errors callers see."""
import math
import os
import time

import pyarrow as pa
import pytest

import korvel

SCHEMA = pa.schema([("body", pa.large_utf8())])


@pytest.fixture
def local_table(tmp_path):
    db = korvel.connect(str(tmp_path / "cat"))
    t = db.create_table("notes", SCHEMA, korvel.IndexSpec().fts("body"))
    for i in range(3):
        t.append([{"body": f"the quick fox number {i}"}])
    return t, tmp_path / "cat"


def age_everything(root, seconds=7200):
    past = time.time() - seconds
    for dirpath, _, files in os.walk(root):
        for f in files:
            os.utime(os.path.join(dirpath, f), (past, past))


def test_gc_deletes_old_orphans_and_keeps_the_table(local_table):
    t, root = local_table
    [table_dir] = [p for p in root.iterdir() if p.name.startswith("notes")]
    orphan = table_dir / "manifest-parts" / "orphan.part"
    orphan.write_bytes(b"x")
    age_everything(root)
    report = t.gc(0)
    assert isinstance(report, korvel.GcReport)
    assert report.objects_deleted >= 1 and report.delete_errors == 0
    assert report.bytes_freed >= 1
    assert not orphan.exists()
    assert repr(report).startswith("GcReport(bytes_freed=")
    assert t.count("body", "fox") == 3
    with pytest.raises(AttributeError):
        report.objects_deleted = 0
    with pytest.raises(TypeError):
        korvel.GcReport()


@pytest.mark.parametrize("grace", [-5, float("nan"), math.inf, -math.inf, 2**64, 2.0**64, 1e300])
def test_gc_refuses_a_grace_that_is_no_window(local_table, grace):
    # 2^64 seconds and more is no duration at all: refused before anything is swept.
    t, root = local_table
    [table_dir] = [p for p in root.iterdir() if p.name.startswith("notes")]
    orphan = table_dir / "manifest-parts" / "orphan.part"
    orphan.write_bytes(b"x")
    age_everything(root)
    with pytest.raises(ValueError):
        t.gc(grace)
    assert orphan.exists()


def test_gc_and_staleness_need_durable_storage():
    t = korvel.connect("memory://").create_table("m", SCHEMA, korvel.IndexSpec().fts("body"))
    with pytest.raises(RuntimeError, match="gc requires a storage backend"):
        t.gc(0)
    with pytest.raises(ValueError, match=r"reindex requires durable storage \(not memory:// or a hosted table\)"):
        t.index_staleness()
    with pytest.raises(ValueError, match="reindex requires durable storage"):
        t.reindex_plan()


def test_staleness_of_a_current_table_and_mode_words(local_table):
    t, _ = local_table
    report = t.index_staleness(korvel.ReindexOptions(mode="REWRITE"))
    assert report.superfiles == 3 and report.is_current
    assert report.unrepairable_columns == [] and report.inconsistent_footers == []
    assert report.unrepairable_superfiles == []
    assert repr(report) == (
        "StalenessReport(superfiles=3, needing_rewrite=0, awaiting_reanalysis=0, bytes_to_rewrite=0, "
        "unrepairable_columns=[], inconsistent_footers=[], is_current=True)"
    )
    assert t.reindex_plan() == []
    with pytest.raises(ValueError, match='unknown reindex mode "sideways"'):
        t.reindex_plan(korvel.ReindexOptions(mode="Sideways"))
    with pytest.raises(TypeError):
        t.index_staleness("auto")


def damage_analysis_revisions(root):
    """Marks every superfile's full-text columns as indexed under an older analysis: the
    revision digit is swapped in place, so no length or offset of the file changes."""
    damaged = 0
    for path in root.rglob("*.sf.parquet"):
        data = path.read_bytes()
        edited = data.replace(b'"analysis_revision":1', b'"analysis_revision":0')
        if edited != data:
            path.write_bytes(edited)
            damaged += 1
    return damaged


def test_reindex_repairs_older_analyses_and_keeps_deletions(local_table):
    t, root = local_table
    t.delete("body = 'the quick fox number 1'")
    before = [t.count("body", w) for w in ("fox", "0", "1", "2")]
    assert before == [2, 1, 0, 1]
    assert damage_analysis_revisions(root) == 3
    t = korvel.connect(str(root)).open_table("notes")
    assert t.index_staleness().awaiting_reanalysis == 3

    held = t.reindex(korvel.ReindexOptions(mode="Rewrite"))
    assert (held.rewritten, held.awaiting_reanalysis, held.already_current) == (0, 3, 0)

    report = t.reindex()
    assert isinstance(report, korvel.ReindexReport)
    assert (report.rewritten, report.already_current, report.held_by_another_run) == (3, 0, 0)
    assert repr(report) == (
        "ReindexReport(rewritten=3, already_current=0, awaiting_reanalysis=0, held_by_another_run=0, "
        "unrepairable_columns=[], inconsistent_footers=[])"
    )
    assert [t.count("body", w) for w in ("fox", "0", "1", "2")] == before
    assert t.index_staleness().is_current
    assert t.reindex().already_current == 3
    with pytest.raises(AttributeError):
        report.rewritten = 0
    with pytest.raises(TypeError):
        korvel.ReindexReport()


def test_reindex_refusals():
    t = korvel.connect("memory://").create_table("m", SCHEMA, korvel.IndexSpec().fts("body"))
    with pytest.raises(ValueError, match=r"reindex requires durable storage \(not memory:// or a hosted table\)"):
        t.reindex()
    with pytest.raises(ValueError, match='unknown reindex mode "sideways"'):
        t.reindex(korvel.ReindexOptions(mode="Sideways"))
    with pytest.raises(TypeError, match="argument 'options'"):
        t.reindex("auto")
