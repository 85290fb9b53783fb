"""What the bench drivers share: the corpus reader, the machine description, running one
of our Google Benchmark programs, writing the results JSON and replacing a driver's
table between its markers in bench/README.md."""
from __future__ import annotations

import json
import os
import platform
import subprocess
import tempfile
import sys
from pathlib import Path


def load_corpus(path: Path, max_docs: int | None) -> list[str]:
    """The corpus paragraphs, one a line, at most `max_docs` of them."""
    docs = []
    with open(path, encoding="utf-8", newline="\n") as f:
        for line in f:
            if max_docs is not None and len(docs) >= max_docs:
                break
            docs.append(line[:-1] if line.endswith("\n") else line)
    return docs


def cpu_name() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def fmt_rate(x: float) -> str:
    return f"{x:,.0f}" if x >= 100 else f"{x:.2f}"


def run_benchmark(cmd: list[str], reps: int) -> list[dict]:
    """Runs one of our benchmark programs `reps` times per case and gives its iteration
    records, each with "seconds" (wall time) added; any failed case ends the driver."""
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as tmp:
        out = tmp.name
    cmd = cmd + [f"--benchmark_repetitions={reps}", f"--benchmark_out={out}", "--benchmark_out_format=json",
                 "--benchmark_report_aggregates_only=false"]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    data = json.loads(Path(out).read_text())
    os.unlink(out)
    records = []
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            raise SystemExit(f"ours: {b['name']}: {b.get('error_message')}")
        if b.get("run_type") != "iteration":
            continue
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        records.append({**b, "seconds": b["real_time"] * unit})
    return records


def write_json(path: Path, doc: dict, indent: int = 2) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(doc, indent=indent) + "\n")


def replace_readme_block(readme: Path, begin: str, end: str, body: str) -> None:
    """Puts `body` between the `begin` and `end` markers of the README, or appends the
    marked block when the README has none."""
    block = f"{begin}\n{body}\n{end}"
    text = readme.read_text() if readme.is_file() else ""
    if begin in text and end in text:
        head, rest = text.split(begin, 1)
        _, tail = rest.split(end, 1)
        text = head + block + tail
    else:
        text = text.rstrip() + "\n\n" + block + "\n"
    readme.write_text(text)


def missing_inputs(driver: str, corpus: Path, binary: Path) -> bool:
    """Says on stderr what is missing (the corpus or the built benchmark program)."""
    if not corpus.is_file():
        print(f"{driver}: no corpus at {corpus} (run bench/corpus.py)", file=sys.stderr)
        return True
    if not binary.is_file():
        print(f"{driver}: {binary} not built (cmake -DKORVEL_BUILD_BENCH=ON)", file=sys.stderr)
        return True
    return False


def run_conditions(load_start: float | None = None) -> dict:
    """When and on what a run was made: the UTC date, the CPU model, the CPUs the process
    may use (the peers and ours alike are held to them) and the 1-minute load average."""
    import datetime as dt
    cpus = sorted(os.sched_getaffinity(0))
    doc = {"date": dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"), "cpu": cpu_name(),
           "cpus_visible": os.cpu_count(), "cpus": cpus, "cpu_count": len(cpus),
           "load_average_1m": round(os.getloadavg()[0], 1)}
    if load_start is not None:
        doc["load_average_1m_start"] = load_start
    return doc


def hold_to_cpus(spec: str) -> None:
    """Holds this process (and what it starts) to the CPUs of `spec` ("12" or "13,14"; ''
    keeps the inherited set). Our pools are sized from the CPUs a process may use when
    they are first made, so this must run before korvel does any work."""
    if spec:
        os.sched_setaffinity(0, {int(c) for c in spec.split(",")})


def merge_by_cpu_count(path: Path, key: str, run: dict) -> dict:
    """The results file with `run` stored under runs[key] (e.g. "1_cpu"), the runs at other
    CPU counts and every other top-level field kept (a field another driver writes, such as
    cold figures, survives a rewrite)."""
    doc = json.loads(path.read_text()) if path.is_file() else {}
    doc.setdefault("runs", {})[key] = run
    return doc
