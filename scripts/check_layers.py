#!/usr/bin/env python3
"""Fails when an engine file includes a file of a higher layer.

The table below is the one place the layer order is written down. Every file under
src/ and python/src/ belongs to the entry whose path prefix matches it longest; a
quoted include may name a file of its own rank or a lower one. Directories that do
not exist yet already have their rank, so new code lands inside the check. A file
that matches no entry is an error too: give its folder a rank here first.

Usage: check_layers.py [--root DIR] [--stamp FILE]
  --root   the checkout to scan (default: this script's checkout)
  --stamp  written (empty) after a clean pass, for the build's dependency tracking
"""
import argparse
import os
import re
import sys

# (rank, layer, path prefixes relative to the checkout). Lower ranks never include
# higher ones. A prefix ending in "/" is a folder; any other is one file or stem.
LAYERS = [
    # Shared vocabulary (src/utils/vocab: the vector metric and rerank codec that the
    # schema's declarations and the vector format both name) sits with the utilities.
    (0, "utils", ["src/utils/", "src/pch/"]),
    (1, "runtime", ["src/config/", "src/runtime_metrics/", "src/memory/", "src/runtime_bridge.", "src/runtime_bridge_"]),
    (2, "storage", ["src/storage/"]),
    (3, "table schema", ["src/supertable/schema/", "src/dynamic/"]),
    (4, "superfile", ["src/superfile/"]),
    # Table-wide value types (table errors, options, pools) sit with the manifest.
    (5, "manifest", ["src/supertable/", "src/supertable/manifest/", "src/supertable/tombstones/",
                     "src/supertable/wal/"]),
    (6, "caches", ["src/supertable/reader_cache/"]),
    (7, "table handle", ["src/supertable/table/"]),
    (8, "writer, query", ["src/supertable/writer/", "src/supertable/hydrate/", "src/supertable/query/"]),
    (9, "maintenance", ["src/supertable/mutations/", "src/supertable/optimize/", "src/supertable/gc/",
                        "src/supertable/reindex/", "src/supertable/drain/", "src/supertable/split/",
                        "src/supertable/stamp/"]),
    (10, "catalog", ["src/catalog/", "src/supertable/catalog/"]),
    (11, "python", ["python/src/"]),
]

SCANNED = ("src/", "python/src/")
SOURCE_SUFFIXES = (".h", ".hpp", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(rel):
    best = None
    for rank, name, prefixes in LAYERS:
        for p in prefixes:
            if rel.startswith(p) and (best is None or len(p) > best[0]):
                best = (len(p), rank, name)
    return None if best is None else (best[1], best[2])


def resolve(root, includer_dir, target):
    """The checkout-relative path a quoted include opens, or None (system/third party)."""
    for base in (includer_dir, os.path.join(root, "src")):
        cand = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(cand):
            return os.path.relpath(cand, root).replace(os.sep, "/")
    return None


def sources(root):
    for top in SCANNED:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in sorted(files):
                if f.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(dirpath, f)


def check(root):
    problems = []
    for path in sources(root):
        rel = os.path.relpath(path, root).replace(os.sep, "/")
        own = layer_of(rel)
        if own is None:
            problems.append(f"{rel}: no layer; add its folder to the table in scripts/check_layers.py")
            continue
        with open(path, encoding="utf-8", errors="replace") as fh:
            for lineno, line in enumerate(fh, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(root, os.path.dirname(path), m.group(1))
                if target is None:
                    continue
                theirs = layer_of(target)
                if theirs is None or theirs[0] <= own[0]:
                    continue
                problems.append(f"{rel}:{lineno}: upward include of {target} "
                                f"({own[1]}, rank {own[0]} -> {theirs[1]}, rank {theirs[0]})")
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--stamp")
    args = ap.parse_args()
    problems = check(os.path.abspath(args.root))
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} problem(s); the layer table is in scripts/check_layers.py",
              file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
