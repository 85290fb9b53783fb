"""Embeds the benchmark corpus (vector_corpus.py) with a sentence model from the model hub or
a local folder (sentence_model.py; all-MiniLM-L6-v2's ONNX export by default). The result is
cached as .npy files outside the repository (KORVEL_BENCH_CACHE, default
~/.cache/korvel-bench), keyed by the model's identity, and reused by vector_peers.py.

    python3 bench/vector_embed.py [--model NAME_OR_DIR] [n_base] [n_queries]

--model defaults to KORVEL_BENCH_MODEL, then Xenova/all-MiniLM-L6-v2; one thread unless
KORVEL_BENCH_EMBED_THREADS says otherwise.
"""
import argparse
import hashlib
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sentence_model  # noqa: E402
import vector_corpus  # noqa: E402

CACHE = os.environ.get("KORVEL_BENCH_CACHE", os.path.expanduser("~/.cache/korvel-bench"))


def model_name(arg=None):
    return arg or os.environ.get("KORVEL_BENCH_MODEL") or sentence_model.DEFAULT_MODEL


def paths(n_base, n_queries, model):
    """The cached (base, queries) files of `model` (a sentence_model.Model)."""
    # Cache: key the model's identity and the sample sizes; owned by this script; a new model
    # revision or folder content is a new key; deleting the files switches it off.
    key = hashlib.sha256(model.identity.encode()).hexdigest()[:16]
    stem = os.path.join(CACHE, f"embed_{key}_{n_base}_{n_queries}")
    return stem + "_base.npy", stem + "_queries.npy"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--model", default=None, metavar="NAME_OR_DIR")
    ap.add_argument("n_base", nargs="?", type=int, default=100_000)
    ap.add_argument("n_queries", nargs="?", type=int, default=1_000)
    args = ap.parse_args()
    os.environ.setdefault("KORVEL_BENCH_EMBED_THREADS", "1")
    try:
        model = sentence_model.resolve(model_name(args.model))
    except sentence_model.ModelUnavailable as e:
        sys.exit(f"vector_embed: {e}")
    base_path, query_path = paths(args.n_base, args.n_queries, model)
    if os.path.exists(base_path) and os.path.exists(query_path):
        print("cached", base_path)
        return
    base, queries = vector_corpus.sample(args.n_base, args.n_queries)
    os.makedirs(CACHE, exist_ok=True)
    t = time.time()
    try:
        q = model.encode(queries)
        b = model.encode(base)
    except sentence_model.ModelUnavailable as e:
        sys.exit(f"vector_embed: {e}")
    np.save(query_path, q.astype(np.float32))
    np.save(base_path, b.astype(np.float32))
    print(f"embedded {args.n_base}+{args.n_queries} paragraphs with {model.name} ({model.runtime}) "
          f"in {time.time() - t:.0f}s")


if __name__ == "__main__":
    main()
