"""Summaries and the README block of the table vector benchmark (run_table_vector.py)."""
from __future__ import annotations

import statistics

from table_vector_peers import EXACT, best_at

README_BEGIN = "<!-- table_vector:begin -->"
README_END = "<!-- table_vector:end -->"
TARGET = 0.95
FAMILIES = ("faiss", "hnswlib")


def spread(values: list[float]) -> dict:
    return {"median": round(statistics.median(values), 4), "min": round(min(values), 4), "max": round(max(values), 4)}


def versus(ours: dict, peers: dict) -> dict:
    """Each peer family's fastest variant at our median recall and at 0.95, with our QPS
    over theirs (a ratio at 0.95 only where our recall reaches it)."""
    out = {}
    for fam in FAMILIES:
        if not any(n.startswith(fam) for n in peers):
            continue
        mine = best_at(peers, fam, ours["recall_at_10"]["median"])
        at95 = best_at(peers, fam, TARGET)
        best = max((max(p["recall_at_10"] for p in v["sweep"]) for n, v in peers.items() if n.startswith(fam)))
        out[fam] = {"at_our_recall": mine, "at_0_95": at95, "best_recall_swept": best,
                    "qps_ratio": round(ours["qps"]["median"] / mine["qps"], 3) if mine else None,
                    "p50_ratio": round(mine["p50_us"] / ours["p50_us"]["median"], 3) if mine else None,
                    "qps_ratio_at_0_95": round(ours["qps"]["median"] / at95["qps"], 3)
                    if at95 and ours["recall_at_10"]["median"] >= TARGET else None}
    if EXACT in peers:
        scan = peers[EXACT]["sweep"][0]
        out[EXACT] = {"qps": scan["qps"], "p50_us": scan["p50_us"], "recall_at_10": scan["recall_at_10"],
                      "qps_ratio": round(ours["qps"]["median"] / scan["qps"], 3)}
    return out


def summarise(case: dict) -> dict:
    """Per mode, table state and return kind: the median over builds with its range, the
    peers at our recall, the user column's cost over ids, and the build times."""
    peers = case["peers"]
    out = {}
    for mode, m in case["korvel"].items():
        builds = m["builds"]
        s = {"append_s": spread([b["append_s"] for b in builds]),
             "superfiles_written": builds[0]["superfiles_written"]}
        if "optimize_s" in builds[0]:
            s["optimize_s"] = spread([b["optimize_s"] for b in builds])
            s["superfiles_optimized"] = builds[0]["superfiles_optimized"]
        for state in ("written", "optimized"):
            if state not in builds[0] and state not in builds[0].get("paired", {}):
                continue
            for ret in builds[0].get(state, {}):
                figs = [b[state][ret] for b in builds]
                one = {k: spread([f[k] for f in figs]) for k in ("qps", "p50_us", "p99_us", "recall_at_10")}
                one["vs"] = versus(one, peers)
                s.setdefault(state, {})[ret] = one
            if {"ids", "column"} <= set(builds[0].get(state, {})):
                cost = [b[state]["column"]["mean_us"] / b[state]["ids"]["mean_us"] - 1 for b in builds]
                s[state]["column_over_ids"] = spread(cost)
            if state in builds[0].get("paired", {}):
                s.setdefault(state, {})["column_over_ids_paired"] = spread([b["paired"][state]["column_over_ids"] for b in builds])
        out[mode] = s
    builds = {n: p["build_s"] for n, p in peers.items()}
    out["peer_build_s"] = builds
    if "hnsw_ivf" in out and "optimize_s" in out["hnsw_ivf"]:
        opt = out["hnsw_ivf"]["optimize_s"]["median"]
        out["hnsw_ivf_optimize_over_hnswlib_build"] = {n: round(opt / b, 2) for n, b in builds.items()
                                                       if n.startswith("hnswlib")}
    return out


def fmt_spread(s: dict, digits: int = 0, pct: bool = False) -> str:
    f = (lambda v: f"{100 * v:+.0f} %") if pct else (lambda v: f"{v:,.{digits}f}")
    if s["min"] == s["max"]:
        return f(s["median"])
    return f"{f(s['median'])} ({f(s['min'])}–{f(s['max'])})"


def peer_cell(p: dict | None, best: float | None = None) -> str:
    if not p:
        return f"not reached (best {best})" if best is not None else "–"
    width = "nprobe" if "nprobe" in p else "ef"
    variant = p["variant"].replace("faiss_ivf_flat_", "").replace("hnswlib_m", "M ")
    variant = f"{variant} lists" if width == "nprobe" else variant
    w = p[width]
    w = int(w) if float(w).is_integer() else w
    return f"{p['qps']:,.0f} ({variant}, {width} {w})"


def scan_cell(v: dict | None) -> str:
    return f"{v['qps']:,.0f} (p50 {v['p50_us']:,.0f} µs)" if v else "–"


def ratio_cell(v: dict) -> str:
    if v.get("qps_ratio") is None:
        return "–"
    return f"**{v['qps_ratio']:.2f}** / {v['p50_ratio']:.2f}"


def measured_modes(s: dict):
    """The modes of a summary that were measured (mode, its figures)."""
    return [(mode, ms) for mode, ms in s.items() if isinstance(ms, dict) and "append_s" in ms]


def returns_of(ms: dict, state: str):
    """A mode's figures per return kind in one table state (ids, a user column)."""
    return [(ret, one) for ret, one in ms.get(state, {}).items() if not ret.startswith("column_over_ids")]


def case_table(name: str, c: dict) -> list[str]:
    s, m = c["summary"], c["conditions"]
    n = m["cpu_count"]
    shared = (f"CPUs shared: {'yes' if m.get('cpus_shared') else 'no'} (others' busy share "
              f"{m.get('others_busy_share_before')} before, {m.get('others_busy_share_during')} during)")
    settings = "; settings " + ", ".join(f"{sec}.{k}: {v}" for sec, kv in c["settings"].items() for k, v in
                                          kv.items()) if c.get("settings") else ""
    if c.get("peers_from"):
        pm = c["peers_from"]["conditions"]
        same = "the same CPUs" if pm["cpus"] == m["cpus"] else f"CPUs {pm['cpus']}"
        shared += (f"; the peers' sweeps are reused from the run of {pm['date']} on {same} (load average "
                   f"{pm.get('load_average_1m_start')}–{pm['load_average_1m']}), so the ratios carry the "
                   "difference in load between the two runs")
    lines = ["", f"**{name}, {n} CPU{'s' if n > 1 else ''} for every side (CPUs {m['cpus']})**: {c['rows']:,} × "
             f"{c['dim']}, {c['queries']} queries, {c['builds']} build{'s' if c['builds'] > 1 else ''} per mode, "
             f"one append per {c['commit_rows']:,} rows{settings}; {m['date']}, load average "
             f"{m.get('load_average_1m_start')} at the start and {m['load_average_1m']} at the end; {shared}.", "",
             "| mode | table | returns | ours QPS | ours p50 µs | ours recall@10 | faiss at our recall | ours / faiss "
             "| hnswlib at our recall | ours / hnswlib | faiss at 0.95 | hnswlib at 0.95 | exact scan | ours / scan |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for mode, ms in measured_modes(s):
        for state in ("written", "optimized"):
            for ret, one in returns_of(ms, state):
                vs = one["vs"]
                fa, hn = vs.get("faiss", {}), vs.get("hnswlib", {})
                lines.append("| " + " | ".join([
                    mode, "as written" if state == "written" else "optimized", "ids" if ret == "ids" else "`n`",
                    fmt_spread(one["qps"]), fmt_spread(one["p50_us"]), fmt_spread(one["recall_at_10"], 4),
                    peer_cell(fa.get("at_our_recall"), fa.get("best_recall_swept")), ratio_cell(fa),
                    peer_cell(hn.get("at_our_recall"), hn.get("best_recall_swept")), ratio_cell(hn),
                    peer_cell(fa.get("at_0_95")), peer_cell(hn.get("at_0_95")), scan_cell(vs.get(EXACT)),
                    f"{vs[EXACT]['qps_ratio']:.2f}" if EXACT in vs else "–"]) + " |")
    costs, times = [], []
    for mode, ms in measured_modes(s):
        for state in ("written", "optimized"):
            if "column_over_ids" in ms.get(state, {}):
                paired = ms[state].get("column_over_ids_paired")
                costs.append(f"{mode} {'as written' if state == 'written' else 'optimized'} "
                             f"{fmt_spread(ms[state]['column_over_ids'], pct=True)}"
                             + (f" (paired {fmt_spread(paired, pct=True)})" if paired else ""))
        t = f"{mode}: appends {fmt_spread(ms['append_s'], 1)} s"
        if "optimize_s" in ms:
            t += f", optimize {fmt_spread(ms['optimize_s'], 1)} s"
        times.append(t + f" ({ms['superfiles_written']} superfiles as written, {ms.get('superfiles_optimized', '–')} "
                     "after optimize)")
    peer_times = ", ".join(f"{k.replace('_', ' ')} {v} s" for k, v in s.get("peer_build_s", {}).items())
    lines += ["", "The user column's cost over ids (mean latency, median over builds; paired: both calls of every "
              "query in one process, alternating which goes first): " + ("; ".join(costs) or "–")
              + ".", "", "Build, median over builds: " + "; ".join(times) + f". Peers' builds on the same CPUs: "
              f"{peer_times or '–'}."]
    if "hnsw_ivf_optimize_over_hnswlib_build" in s:
        lines[-1] += (" hnsw_ivf optimize over hnswlib's build: " + ", ".join(
            f"{k.replace('hnswlib_m', 'M ')} {v}×" for k, v in s["hnsw_ivf_optimize_over_hnswlib_build"].items())
            + ".")
    notes = []
    for mode, m in c["korvel"].items():
        said = sorted({w for b in m["builds"] for w in b.get("engine_warnings", [])})
        notes += [f"{mode}: {w}" for w in said]
    if notes:
        lines += ["", "The engine's warnings: " + "; ".join(notes) + "."]
    return lines


def console(name: str, s: dict) -> str:
    """One line per mode, table state and return kind, for a run's own terminal."""
    out = []
    for mode, ms in measured_modes(s):
        for state in ("written", "optimized"):
            for ret, one in returns_of(ms, state):
                vs = " ".join(f"/{fam} {v['qps_ratio']}" for fam, v in one["vs"].items())
                if EXACT in one["vs"]:
                    vs += f" (scan {one['vs'][EXACT]['qps']} qps)"
                out.append(f"{name} {mode} {state} {ret}: qps {fmt_spread(one['qps'])} p50 {fmt_spread(one['p50_us'])} "
                           f"recall {fmt_spread(one['recall_at_10'], 4)} {vs}")
            if "column_over_ids" in ms.get(state, {}):
                paired = ms[state].get("column_over_ids_paired")
                out.append(f"{name} {mode} {state}: column over ids {fmt_spread(ms[state]['column_over_ids'], pct=True)}"
                           + (f", paired {fmt_spread(paired, pct=True)}" if paired else ""))
        if "optimize_s" in ms:
            out.append(f"{name} {mode}: optimize {fmt_spread(ms['optimize_s'], 1)} s")
    out.append(f"{name} peers' builds: {s.get('peer_build_s')}")
    return "\n".join(out)


def readme_block(doc: dict) -> str:
    lines = ["Cells: QPS = 1e6 / mean first-call latency, median over builds with the range over builds in "
             "brackets. A peer is read at our median recall (and at 0.95) by interpolating between the two "
             "points of its fine sweep that bracket it; the faster variant of the family is shown (faiss "
             "lists, hnswlib M) with its interpolated width. Ratios: our QPS over the peer's, then the peer's "
             "p50 over ours (above 1: ours faster). `n`: `vector_search(..., 10, projection=[\"n\"])`, the "
             "call a user makes; ids: `vector_search_ids`. Every side from Python, one query per call."]
    for key in sorted(doc.get("runs", {})):
        run = doc["runs"][key]
        if run.get("driver") != "first_call_v2":
            continue
        for name in sorted(run["cases"], key=lambda x: (not x.startswith("real"), x)):
            lines += case_table(name, run["cases"][name])
    return "\n".join(lines)
