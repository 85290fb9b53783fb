"""Prints the markdown tables of bench/results/vector_kernels.json (for bench/README.md)."""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "results", "vector_kernels.json")
    r = json.load(open(path))
    t = r["target_recall_at_10"]
    print(f"Best single-thread QPS at recall@10 >= {t}, one query per call on every side (— = never reached in the "
          "sweep); ratio = ours / hnswlib, raw, with hnswlib's fixed per-call cost from Python taken out, and by thread "
          "CPU time (best QPS of each side by CPU time, which leaves out waits for a core on a shared machine).\n")
    print("| case | n | korvel HNSW sq16 | korvel HNSW sq8→sq16 | korvel HNSW sq4r→sq16 | korvel flat sq4+res | hnswlib | faiss HNSW | faiss IVF-SQ8 | faiss IVF-RaBitQ+refine | faiss flat | best korvel / hnswlib | same, hnswlib without call cost | same, CPU time | load average (start / end) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for c in r["cases"]:
        o, p = c["ours"], c["peers"]
        def q(d, k):
            v = d.get(k, {}).get("qps_at_target")
            return f"{v:,.0f}" if v else "—"
        ours_best = max([v["qps_at_target"] or 0 for v in o.values()] or [0])
        ref = p["hnswlib_hnsw"]["qps_at_target"]
        ratio = f"{ours_best / ref:.2f}" if ours_best and ref else "—"
        ref2 = p["hnswlib_hnsw"].get("qps_at_target_without_call_overhead")
        ratio2 = f"{ours_best / ref2:.2f}" if ours_best and ref2 else "—"
        ours_cpu = max([v.get("qps_cpu_at_target") or 0 for v in o.values()] or [0])
        ref3 = p["hnswlib_hnsw"].get("qps_cpu_at_target")
        ratio3 = f"{ours_cpu / ref3:.2f}" if ours_cpu and ref3 else "—"
        load = c.get("load_average")
        load = f"{load['start']} / {load['end']}" if load else "—"
        sq16 = "korvel_hnsw_sq16" if "korvel_hnsw_sq16" in o else "korvel_hnsw_sq16_adaptive"
        print(f"| {c['case']} | {c['n']:,} | {q(o, sq16)} | {q(o, 'korvel_hnsw_sq8_refine')} | {q(o, 'korvel_hnsw_sq4r_refine')} | "
              f"{q(o, 'korvel_flat_sq4_residual')} | {q(p, 'hnswlib_hnsw')} | {q(p, 'faiss_hnsw_flat')} | {q(p, 'faiss_ivf_sq8')} | "
              f"{q(p, 'faiss_ivf_rabitq_refine')} | {q(p, 'faiss_flat')} | {ratio} | {ratio2} | {ratio3} | {load} |")
    print("\nBuild seconds: " + "; ".join(
        f"{c['case']} ({c.get('build_threads', 2)} thread{'s' if c.get('build_threads', 2) != 1 else ''}): korvel {c['build_seconds'].get('korvel_hnsw', '?')}, hnswlib {c['build_seconds'].get('hnswlib', '?')}"
        for c in r["cases"]))
    print("\nKernel scan throughput (one thread, 200,000 rows × 768 dims, level " + r["kernels"][0]["level"] + "):\n")
    print("| kernel | GB/s scanned | rows/s |")
    print("|---|---|---|")
    for k in r["kernels"]:
        print(f"| {k['kernel']} | {k['gb_per_s']:.2f} | {k['rows_per_s']:,.0f} |")


if __name__ == "__main__":
    main()
