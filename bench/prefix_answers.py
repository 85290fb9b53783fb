"""Writes the answers of bm25_search_prefix (first column and score of every hit, in order)
for broad and narrow prefixes over the tables of bench/run_prefix_search.py, as JSON, so
that two builds' answers can be compared byte for byte:

    python3 bench/prefix_answers.py ~/.cache/korvel-bench/prefix/catalog-200000-20 before.json
    (other build)                                                              after.json
    cmp before.json after.json
"""
import json
import sys

import korvel

CASES = [("one_word", ["w", "w1999", "w19"]), ("sql_rows", ["w", "w1", "w12", "w123"]),
         ("wide_vocab", ["w", "w1", "w12", "w123", "w4"])]


def main() -> None:
    root, out_path = sys.argv[1], sys.argv[2]
    db = korvel.connect(root, connection_memory_budget_bytes=1 << 30)
    out = {}
    for table, prefixes in CASES:
        for p in prefixes:
            for k in (10, 1000):
                t = db.query_sql(f"SELECT * FROM bm25_search_prefix('{table}', 'body', '{p}', {k})")
                out[f"{table}/{p}/{k}"] = list(zip(t.column(0).to_pylist(), t.column("score").to_pylist()))
    with open(out_path, "w") as f:
        json.dump(out, f, default=str)


if __name__ == "__main__":
    main()
