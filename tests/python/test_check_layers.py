"""The include-layer check: run on small trees, it must refuse upward includes."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECKER = ROOT / "scripts" / "check_layers.py"


def run(tree):
    return subprocess.run([sys.executable, str(CHECKER), "--root", str(tree)], capture_output=True, text=True)


def make_tree(tmp_path, files):
    for rel, text in files.items():
        p = tmp_path / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    return tmp_path


BASE = {
    "src/utils/bytes.h": "#pragma once\n#include <vector>\n",
    "src/storage/provider.h": '#include "utils/bytes.h"\n',
    "src/superfile/reader/reader.h": '#include "storage/provider.h"\n',
}


def test_downward_and_same_layer_includes_pass(tmp_path):
    tree = make_tree(tmp_path, {**BASE, "src/superfile/reader/open.cc": '#include "reader.h"\n#include <arrow/api.h>\n'})
    r = run(tree)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize(
    "rel, text, culprit",
    [
        # spelled from the include root
        ("src/storage/cache.cc", '#include "superfile/reader/reader.h"\n', "src/superfile/reader/reader.h"),
        # spelled relative to the including file
        ("src/storage/local.cc", '#include "../superfile/reader/reader.h"\n', "src/superfile/reader/reader.h"),
        # into a layer whose folder does not exist in the real tree yet
        ("src/supertable/manifest/m.cc", '#include "supertable/table/handle.h"\n', "src/supertable/table/handle.h"),
        # shared vocabulary sits below the schema and the formats that name it
        ("src/utils/vocab/metric.h", '#include "superfile/reader/reader.h"\n', "src/superfile/reader/reader.h"),
    ],
)
def test_upward_include_fails(tmp_path, rel, text, culprit):
    files = {**BASE, rel: text, "src/supertable/table/handle.h": "#pragma once\n"}
    r = run(make_tree(tmp_path, files))
    assert r.returncode == 1
    assert f"{rel}:1: upward include of {culprit}" in r.stderr


def test_unranked_folder_fails_and_stamp_only_on_success(tmp_path):
    tree = make_tree(tmp_path, {**BASE, "src/newthing/x.h": "#pragma once\n"})
    stamp = tmp_path / "stamp"
    r = subprocess.run([sys.executable, str(CHECKER), "--root", str(tree), "--stamp", str(stamp)],
                       capture_output=True, text=True)
    assert r.returncode == 1
    assert "src/newthing/x.h: no layer" in r.stderr
    assert not stamp.exists()
    (tmp_path / "src/newthing/x.h").unlink()
    r = subprocess.run([sys.executable, str(CHECKER), "--root", str(tree), "--stamp", str(stamp)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert stamp.exists()


def test_this_checkout_passes():
    r = run(ROOT)
    assert r.returncode == 0, r.stderr
