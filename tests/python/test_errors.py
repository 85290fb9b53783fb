import pytest

import korvel
from korvel import _korvel

# KorvelError kinds in order, with the exception and argument text each must become.
CASES = [
    (0, KeyError, "m"),
    (1, ValueError, "m"),
    (2, ValueError, "m"),
    (3, ValueError, "m"),
    (4, RuntimeError, "m"),
    (5, RuntimeError, "permission denied: m"),
    (6, ValueError, "m"),
    (7, korvel.ConnectionMemoryBudgetError, "m"),
    (8, korvel.ConflictError, "m"),
    (9, RuntimeError, "m"),
    (10, ValueError, "m"),
    (11, NotImplementedError, "m"),
]


@pytest.mark.parametrize("kind,exc,text", CASES)
def test_error_kinds_map_to_exceptions(kind, exc, text):
    with pytest.raises(exc) as info:
        _korvel._raise_error_for_tests(kind, "m")
    assert info.value.args == (text,)
    assert type(info.value) is exc


def test_only_the_three_subclasses_are_korvel_errors():
    with pytest.raises(korvel.KorvelError):
        _korvel._raise_error_for_tests(8, "lost race")
    with pytest.raises(ValueError):
        try:
            _korvel._raise_error_for_tests(6, "bad query")
        except korvel.KorvelError:  # pragma: no cover - must not match
            pytest.fail("a Query error is not a KorvelError")


def test_internal_fault_is_not_an_ordinary_exception():
    with pytest.raises(korvel.PanicException) as info:
        try:
            _korvel._fault_for_tests("invariant: broken")
        except Exception:  # pragma: no cover - must not match
            pytest.fail("faults must not be caught by `except Exception`")
    assert "invariant: broken" in str(info.value)


def test_import_starts_no_threads():
    import subprocess
    import sys

    code = (
        "import threading, os, korvel;"
        "print(len(os.listdir('/proc/self/task')))"
    )
    base = subprocess.run([sys.executable, "-c", "import os, pyarrow; print(len(os.listdir('/proc/self/task')))"],
                          capture_output=True, text=True, check=True)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert int(out.stdout) == int(base.stdout)


def test_failed_parquet_write_during_append_is_a_runtime_error(tmp_path):
    """A data object whose Parquet body cannot be written (here: a file-size limit on the
    process, as a full disk would refuse) is the back end's failure, not a schema error."""
    import os
    import subprocess
    import sys

    code = """
import os, resource, signal, sys
import pyarrow as pa
import korvel
db = korvel.connect(sys.argv[1])
t = db.create_table("t", pa.schema([("k", pa.int64()), ("s", pa.large_utf8())]), korvel.IndexSpec())
t.append([{"k": 0, "s": "small"}])
rows = pa.table({"k": pa.array(range(20000), pa.int64()),
                 "s": pa.array([os.urandom(40).hex() for _ in range(20000)], pa.large_utf8())})
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (300000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    t.append(rows)
    print("appended")
except Exception as e:
    print(type(e).__name__)
    print(e)
"""
    package_root = os.path.dirname(os.path.dirname(korvel.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "cat")], capture_output=True, text=True,
                         env=env, timeout=120, check=True)
    lines = out.stdout.splitlines()
    assert lines[0] == "RuntimeError", out.stdout + out.stderr
    assert "File too large" in lines[1]
