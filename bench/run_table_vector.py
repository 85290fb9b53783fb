#!/usr/bin/env python3
"""Table-level vector top-10: recall and first-call QPS of ours against faiss IVF-Flat and
hnswlib, every side from Python, one query per call, held to the same CPUs and threads.

Cases (bench/table_vector_data.py): `real`, 100,000 paragraphs of the benchmark corpus
embedded by bench/vector_embed.py (all-MiniLM-L6-v2 ONNX, 384 dimensions, cosine) and
1,000 held-out paragraphs as queries, the main case; `gauss`, the 200,000-row 768-d
Gaussian mixture. Exact top-10 by a brute-force float64 scan. Everything generated is
cached outside the repository (KORVEL_BENCH_CACHE, KORVEL_BENCH_DATA).

Ours (bench/table_vector_ours.py), for each search mode (`vector.search_mode` in the
run's configuration file: ivf, hnsw_ivf, flat_ivf) and each of --builds builds of the same
rows: the rows appended --commit-rows at a time (10,000: ten superfiles "as written"),
searched, then `optimize()` (timed) and searched again. Each search pass is a fresh
process: a warm-up of other queries, then every query once in one shuffled order
(first call), returning ids (`vector_search_ids`) or one user column
(`vector_search(..., projection=["n"])`); recall comes from the timed calls' answers.
Figures are the median over builds with their range.

Peers (bench/table_vector_peers.py), in the same first-call regime: faiss IndexIVFFlat at
each --lists (auto: about 1.26 sqrt(n) and 4 sqrt(n) lists), nprobe on a fine grid;
hnswlib M 16 and 32, ef_construction 200, ef on a fine grid up to 768. Each is read at our
recall and at 0.95 by interpolating between the grid points that bracket it, and the
faster variant of each family is compared. Beside them an exact scan (faiss IndexFlatIP
over the same unit rows, every row scored per query) on the same CPUs and threads: what a
search that reads every row costs. Build times: optimize beside hnswlib's build of the
same rows on the same CPUs and threads.

Conditions: the UTC date, the CPUs held, the 1-minute load average at the start and end,
and whether the CPUs were shared: other processes' CPU seconds on our CPUs during the
run (/proc/stat busy time of those CPUs less this process tree's own CPU time) and their
busy share in a one-second probe before it.

Writes bench/results/table_vector.json (runs under `runs.<N>_cpu.cases`, other cases
and top-level fields kept) and the block between the markers in bench/README.md.

  taskset -c 2 python3 bench/run_table_vector.py --cpus 2
  taskset -c 2,3 python3 bench/run_table_vector.py --cpus 2,3
  python3 bench/run_table_vector.py --case real --modes ivf --cpus 2 --quick

Options to iterate with: --case real|gauss|real,gauss, --modes ivf,hnsw_ivf,flat_ivf,
--states written,optimized, --returns ids,column,paired, --builds N, --queries N, --set
vector.target_recall=0.95 (any section.key=value of the configuration file, repeatable),
--peers faiss,hnswlib,exact|none, --peers-from FILE (the peers' sweeps of an earlier run
of the same case and CPU count, recorded as reused; the exact scan is run here when that
run lacks it), --tag NAME (stores the cases as
<case>@NAME beside the untagged ones, e.g. a run after an engine change).

--quick: one build, 300 queries, no paired pass, coarse peer grids, hnswlib M 16 and one list count
only, the peers' sweep reused from an earlier quick run of the same case and CPUs,
results written to $KORVEL_BENCH_DATA/table_vector/table_vector_quick.json (not the
repository's file) unless --out says otherwise.
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import resource
import shutil
import sys
import time
from pathlib import Path


def hold_before_numpy() -> None:
    """Applies --cpus before numpy is imported: its BLAS threads start with the import and
    keep the CPUs they started with."""
    for i, arg in enumerate(sys.argv):
        spec = arg.split("=", 1)[1] if arg.startswith("--cpus=") else (
            sys.argv[i + 1] if arg == "--cpus" and i + 1 < len(sys.argv) else None)
        if spec:
            os.sched_setaffinity(0, {int(c) for c in spec.split(",")})


hold_before_numpy()
import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import table_vector_data as data  # noqa: E402
import table_vector_ours as ours  # noqa: E402
import table_vector_peers as peers  # noqa: E402
from _common import replace_readme_block, run_conditions, write_json  # noqa: E402
from table_vector_report import README_BEGIN, README_END, console, readme_block, summarise  # noqa: E402

MODES = ("ivf", "hnsw_ivf", "flat_ivf")


# ---------------------------------------------------------------- conditions

def cpu_busy(cpus) -> float:
    """Busy seconds of `cpus` since boot (user, nice, system, irq, softirq, steal)."""
    tick = os.sysconf("SC_CLK_TCK")
    busy = 0
    for line in Path("/proc/stat").read_text().splitlines():
        name = line.split(" ", 1)[0]
        if name.startswith("cpu") and name != "cpu" and int(name[3:]) in cpus:
            f = [int(x) for x in line.split()[1:]]
            busy += f[0] + f[1] + f[2] + f[5] + f[6] + f[7]
    return busy / tick


def own_cpu() -> float:
    s, c = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return s.ru_utime + s.ru_stime + c.ru_utime + c.ru_stime


class Sharing:
    """Whether our CPUs were shared: others' busy time on them before and during the run."""

    def __init__(self):
        self.cpus = sorted(os.sched_getaffinity(0))
        b0, o0 = cpu_busy(self.cpus), own_cpu()
        time.sleep(1.0)
        self.probe = max(0.0, (cpu_busy(self.cpus) - b0) - (own_cpu() - o0)) / len(self.cpus)
        self.t0, self.b0, self.o0 = time.time(), cpu_busy(self.cpus), own_cpu()

    def report(self) -> dict:
        wall = time.time() - self.t0
        others = max(0.0, (cpu_busy(self.cpus) - self.b0) - (own_cpu() - self.o0))
        share = others / (wall * len(self.cpus))
        return {"others_busy_share_before": round(self.probe, 3), "others_cpu_s_during": round(others, 1),
                "wall_s": round(wall, 1), "others_busy_share_during": round(share, 3),
                "cpus_shared": bool(share > 0.05 or self.probe > 0.05)}


# ---------------------------------------------------------------- ours

def engine_key() -> str:
    """Tells tables built by one engine build from another's (the module file's identity)."""
    import importlib.util
    spec = importlib.util.find_spec("korvel")
    folder = Path(spec.origin).parent
    so = sorted(folder.glob("_korvel*.so"))
    st = so[0].resolve().stat() if so else Path(spec.origin).stat()
    return f"{so[0].resolve() if so else spec.origin}:{st.st_size}:{st.st_mtime_ns}"


def run_ours(case, args, scratch: Path, sets) -> dict:
    """Every mode x build: append, search as written, optimize, search again."""
    files = scratch / "inputs" / case.name
    files.mkdir(parents=True, exist_ok=True)
    paths = {k: files / f"{k}.npy" for k in ("rows", "queries", "warm")}
    for k, a in (("rows", case.rows), ("queries", case.queries), ("warm", case.warm)):
        if not paths[k].is_file() or np.load(paths[k], mmap_mode="r").shape != a.shape:
            np.save(paths[k], a)
    out = {}
    for mode in args.modes:
        out[mode] = {"builds": []}
    for b in range(args.builds):
        for mode in args.modes:
            xdg = ours.config_home(scratch, mode, sets)
            table = scratch / "tables" / f"{case.name}-{mode}-{b}"
            build = ours.child("build", xdg, table=table, rows=paths["rows"], commit_rows=args.commit_rows)
            rec = {"append_s": build["append_s"], "superfiles_written": build["superfiles"]}
            warnings: set[str] = set(build.get("engine_warnings", []))
            for state in args.states:
                if state == "optimized":
                    got = ours.child("optimize", xdg, table=table)
                    rec |= {"optimize_s": got["optimize_s"], "superfiles_optimized": got["superfiles"]}
                    warnings |= set(got.get("engine_warnings", []))
                for ret in args.returns:
                    r = ours.child("search", xdg, table=table, queries=paths["queries"], warm=paths["warm"],
                                   returns=ret, seed=5 + b)
                    warnings |= {f"{state}: {w}" for w in r.get("engine_warnings", [])}
                    if ret == "paired":
                        rec.setdefault("paired", {})[state] = {
                            "ids": peers.figures(r["lat_ids"], r["hits"], case.exact),
                            "column": peers.figures(r["lat_column"], r["hits"], case.exact),
                            "column_over_ids": round(float(np.mean(r["lat_column"]) / np.mean(r["lat_ids"]) - 1), 4)}
                        continue
                    rec.setdefault(state, {})[ret] = peers.figures(r["lat"], r["hits"], case.exact)
            if warnings:
                rec["engine_warnings"] = sorted(warnings)
            out[mode]["builds"].append(rec)
            print(f"{case.name} {mode} build {b}: {json.dumps(rec)}", file=sys.stderr, flush=True)
            if not args.keep_tables:
                shutil.rmtree(table, ignore_errors=True)
    return out


# ---------------------------------------------------------------- peers

def auto_lists(n: int) -> list[int]:
    return sorted({int(round(1.265 * n ** 0.5)), int(round(4 * n ** 0.5))})


def peers_from(case, path: Path) -> tuple[dict, dict]:
    """The peers' sweeps and conditions of an earlier run of the same case and CPU count."""
    key = f"{len(os.sched_getaffinity(0))}_cpu"
    try:
        earlier = json.loads(path.read_text())["runs"][key]["cases"][case.name]
    except (OSError, KeyError, ValueError) as e:
        raise SystemExit(f"--peers-from {path}: no {key} run of {case.name} ({e})")
    if earlier["queries"] != len(case.queries) or earlier["source"] != case.source:
        raise SystemExit(f"--peers-from {path}: its {case.name} run used other queries or data")
    return earlier["peers"], earlier["conditions"]


def unit_inputs(case):
    """The case's rows, queries and warm-up queries as unit float32 rows, as the peers read them."""
    x = data.unit(case.rows.astype(np.float32)).astype(np.float32)
    q = data.unit(case.queries).astype(np.float32)
    w = data.unit(case.warm).astype(np.float32)
    return x, q, w


def run_peers(case, args) -> dict:
    """The peers' sweeps; a quick run reuses an earlier quick run's of the same inputs."""
    which = set(args.peers.split(",")) - {"none", ""}
    if not which:
        return {}
    lists = auto_lists(len(case.rows)) if args.lists == "auto" else [int(x) for x in args.lists.split(",")]
    ms = [int(x) for x in args.hnsw_m.split(",")]
    if args.quick:
        lists, ms = lists[-1:], ms[:1]
    threads = len(os.sched_getaffinity(0))
    key = hashlib.sha256(json.dumps([case.name, case.source, len(case.queries), sorted(os.sched_getaffinity(0)),
                                     lists, ms, sorted(which), args.quick]).encode()).hexdigest()[:16]
    # Cache: keyed by the inputs above, owned by this driver, used only by --quick runs
    # (the peers do not change with our engine); delete the file to switch it off.
    memo = data.CACHE / "table_vector" / f"peers_{key}.json"
    if args.quick and memo.is_file():
        return json.loads(memo.read_text())
    x, q, w = unit_inputs(case)
    got = peers.run_peers(x, q, w, case.exact, threads, lists, ms, args.quick, which)
    memo.parent.mkdir(parents=True, exist_ok=True)
    memo.write_text(json.dumps(got))
    return got


def exact_scan(case) -> dict:
    """The exact scan alone, on this run's CPUs, beside reused peers' sweeps."""
    threads = len(os.sched_getaffinity(0))
    x, q, w = unit_inputs(case)
    return peers.run_exact(x, q, w, case.exact, threads)


# ---------------------------------------------------------------- main

def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--case", default="real,gauss", help="real, gauss or both, comma-separated")
    ap.add_argument("--rows", type=int, default=None, help="rows of the case (real 100000, gauss 200000)")
    ap.add_argument("--queries", type=int, default=None, help="timed queries (1000; --quick 300)")
    ap.add_argument("--builds", type=int, default=None, help="table builds per mode (3; --quick 1)")
    ap.add_argument("--modes", default=",".join(MODES))
    ap.add_argument("--states", default="written,optimized")
    ap.add_argument("--returns", default=None, help="ids,column,paired (--quick: ids,column)")
    ap.add_argument("--commit-rows", type=int, default=10_000)
    ap.add_argument("--set", action="append", default=[], metavar="SECTION.KEY=VALUE",
                    help="a setting of our configuration file, e.g. vector.target_recall=0.95")
    ap.add_argument("--peers", default="faiss,hnswlib,exact")
    ap.add_argument("--lists", default="auto", help="faiss list counts, comma-separated, or auto")
    ap.add_argument("--hnsw-m", default="16,32")
    ap.add_argument("--peers-from", type=Path, default=None,
                    help="take the peers' sweeps from an earlier results file's run of the same case and CPU count")
    ap.add_argument("--cpus", default="", help="CPUs every side is held to ('2' or '2,3'); '' keeps the inherited set")
    ap.add_argument("--tag", default="", help="stores the cases as <case>@<tag>, beside untagged runs")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--keep-tables", action="store_true", help="leave the built tables under the scratch folder")
    ap.add_argument("--out", type=Path, default=None)
    ap.add_argument("--cold-only", action="store_true", help="only the synthetic case's cold runs from Python")
    ap.add_argument("--cold", type=int, default=20, help="queries of --cold-only")
    ap.add_argument("--latency-ms", type=int, default=20, help="storage latency per request of --cold-only")
    args = ap.parse_args()
    args.queries = args.queries or (300 if args.quick else 1000)
    args.builds = args.builds or (1 if args.quick else 3)
    args.returns = args.returns or ("ids,column" if args.quick else "ids,column,paired")
    for name in ("modes", "states", "returns"):
        setattr(args, name, [x for x in getattr(args, name).split(",") if x])
    bad = set(args.modes) - set(MODES)
    if bad:
        ap.error(f"--modes: unknown {sorted(bad)}")
    scratch = Path(os.environ.get("KORVEL_BENCH_DATA", "/tmp/korvel-bench-data")) / "table_vector"
    args.out = args.out or (scratch / "table_vector_quick.json" if args.quick else HERE / "results" / "table_vector.json")
    return args, scratch


def main() -> int:
    args, scratch = parse_args()
    if args.cold_only:
        from table_vector_cold import cold_only
        return cold_only(args, round(os.getloadavg()[0], 1))
    sets = ours.parse_sets(args.set)
    sharing = Sharing()
    load_start = round(os.getloadavg()[0], 1)
    cases = {}
    for name in args.case.split(","):
        case = data.load(name, args.rows, args.queries)
        t0 = time.time()
        reused = peers_from(case, args.peers_from) if args.peers_from else None
        got_ours = run_ours(case, args, scratch, sets)
        got_peers = reused[0] if reused else run_peers(case, args)
        if reused and peers.EXACT not in got_peers and "exact" in args.peers.split(","):
            got_peers = {**got_peers, peers.EXACT: exact_scan(case)}
        name = f"{case.name}@{args.tag}" if args.tag else case.name
        cases[name] = {"source": case.source, "tag": args.tag, "rows": len(case.rows), "dim": case.dim,
                            "queries": len(case.queries), "warm_up_queries": len(case.warm),
                            "commit_rows": args.commit_rows, "builds": args.builds, "settings": sets,
                            "engine": engine_key(), "seconds": round(time.time() - t0, 1),
                            "korvel": got_ours, "peers": got_peers}
        if reused:
            cases[name]["peers_from"] = {"file": str(args.peers_from), "conditions": reused[1]}
        cases[name]["summary"] = summarise(cases[name])
        print(console(name, cases[name]["summary"]), flush=True)
    conditions = run_conditions(load_start) | sharing.report()
    key = f"{conditions['cpu_count']}_cpu"
    doc = json.loads(args.out.read_text()) if args.out.is_file() else {}
    run = doc.setdefault("runs", {}).get(key, {})
    if run.get("driver") != "first_call_v2":
        run = {}
    run = {"driver": "first_call_v2", "k": data.K, "metric": "cosine",
           "cases": {**run.get("cases", {}), **{n: {**c, "conditions": conditions} for n, c in cases.items()}}}
    doc["runs"][key] = run
    write_json(args.out, doc)
    if args.out == HERE / "results" / "table_vector.json":
        replace_readme_block(HERE / "README.md", README_BEGIN, README_END, readme_block(doc))
    print("wrote", args.out)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
