#!/usr/bin/env python3
"""Draws benchmark queries from the corpus (paragraphs.txt) with a fixed seed.

Written next to the corpus as queries.json:
  terms_<class>   single words by document-frequency class (df = paragraphs holding the
                  word): rare 2-9, low 10-99, mid 100-999, high 1000-9999, top >= 10000
  any2, any4      2- and 4-word combinations of words taken from one paragraph, so that an
                  "and" query has at least one hit; the words come from mixed classes
  mixed2          one "top" or "high" word with one "rare" or "low" word
  phrase2..4      runs of 2, 3 and 4 consecutive words copied from a paragraph

Words are lower-cased ASCII-letter runs of 3 to 20 letters that are not English
stopwords; queries are plain text, analyzed by each engine's own analyzer. The same corpus
and seed give the same file.
"""
from __future__ import annotations

import argparse
import json
import random
import re
import sys
from collections import Counter
from pathlib import Path

SEED = 20240611
PER_SET = 200
CLASSES = [("rare", 2, 9), ("low", 10, 99), ("mid", 100, 999), ("high", 1000, 9999),
           ("top", 10000, None)]
STOPWORDS = {
    "a", "an", "and", "are", "as", "at", "be", "but", "by", "for", "if", "in", "into",
    "is", "it", "no", "not", "of", "on", "or", "such", "that", "the", "their", "then",
    "there", "these", "they", "this", "to", "was", "will", "with",
}
WORD_RE = re.compile(r"[A-Za-z]{3,20}")
RUN_RE = re.compile(r"[A-Za-z]+")


def words(text: str) -> list[str]:
    return [w for w in (m.group(0).lower() for m in WORD_RE.finditer(text)) if w not in STOPWORDS]


def class_of(df: int) -> str | None:
    for name, lo, hi in CLASSES:
        if df >= lo and (hi is None or df <= hi):
            return name
    return None


def generate(paragraphs: list[str], seed: int, per_set: int) -> dict:
    rng = random.Random(seed)
    df: Counter[str] = Counter()
    doc_words: list[list[str]] = []
    for p in paragraphs:
        ws = words(p)
        doc_words.append(ws)
        df.update(set(ws))
    by_class: dict[str, list[str]] = {name: [] for name, _, _ in CLASSES}
    for w, n in sorted(df.items()):
        c = class_of(n)
        if c:
            by_class[c].append(w)

    sets: dict[str, list[str]] = {}
    for name, _, _ in CLASSES:
        pool = by_class[name]
        sets[f"terms_{name}"] = rng.sample(pool, min(per_set, len(pool)))

    def combos(k: int) -> list[str]:
        out: list[str] = []
        seen = set()
        attempts = 0
        while len(out) < per_set and attempts < per_set * 100:
            attempts += 1
            ws = sorted(set(w for w in rng.choice(doc_words) if df[w] >= 2))
            if len(ws) < k:
                continue
            q = " ".join(rng.sample(ws, k))
            if q not in seen:
                seen.add(q)
                out.append(q)
        return out

    sets["any2"] = combos(2)
    sets["any4"] = combos(4)

    common = by_class["top"] + by_class["high"]
    uncommon = by_class["rare"] + by_class["low"]
    sets["mixed2"] = [f"{rng.choice(common)} {rng.choice(uncommon)}"
                      for _ in range(per_set)] if common and uncommon else []

    for k in (2, 3, 4):
        out: list[str] = []
        seen = set()
        attempts = 0
        while len(out) < per_set and attempts < per_set * 100:
            attempts += 1
            runs = [m.group(0).lower() for m in RUN_RE.finditer(rng.choice(paragraphs))]
            if len(runs) < k:
                continue
            start = rng.randrange(len(runs) - k + 1)
            run = runs[start:start + k]
            # A phrase with stopwords at both ends says little; keep inner ones.
            if run[0] in STOPWORDS or run[-1] in STOPWORDS or any(len(w) < 2 for w in run):
                continue
            q = " ".join(run)
            if q not in seen:
                seen.add(q)
                out.append(q)
        sets[f"phrase{k}"] = out

    return {
        "seed": seed,
        "paragraphs": len(paragraphs),
        "classes": {name: {"min_df": lo, "max_df": hi, "words": len(by_class[name])}
                    for name, lo, hi in CLASSES},
        "sets": sets,
    }


def main() -> int:
    from corpus import default_cache  # same cache directory as the corpus

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", type=Path, default=default_cache(), help="corpus directory")
    ap.add_argument("--seed", type=int, default=SEED)
    ap.add_argument("--per-set", type=int, default=PER_SET)
    args = ap.parse_args()
    corpus = args.dir / "paragraphs.txt"
    if not corpus.is_file():
        print(f"queries: no corpus at {corpus} (run bench/corpus.py)", file=sys.stderr)
        return 2
    paragraphs = corpus.read_text(encoding="utf-8").splitlines()
    out = generate(paragraphs, args.seed, args.per_set)
    out["corpus"] = json.loads((args.dir / "corpus.json").read_text()) if (args.dir / "corpus.json").is_file() else None
    (args.dir / "queries.json").write_text(json.dumps(out, indent=1, ensure_ascii=False) + "\n")
    counts = ", ".join(f"{k} {len(v)}" for k, v in out["sets"].items())
    print(f"queries: {counts} -> {args.dir / 'queries.json'}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
