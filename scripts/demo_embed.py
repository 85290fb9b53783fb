"""Sentence embeddings for the demo: a model from the model hub or a local folder
(bench/sentence_model.py; all-MiniLM-L6-v2's ONNX export by default, the model of the
vector benchmarks). Vectors are unit length (cosine) and cached as .npy files keyed by the
model's identity (hub name and revision, or the folder's content digest) and a digest of
the texts, so a second run loads no model and a different model never reads another's vectors.
"""
from __future__ import annotations

import hashlib
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
from sentence_model import DEFAULT_MODEL, Model, ModelUnavailable, resolve  # noqa: E402,F401


def cache_path(cache_dir: Path, texts: list[str], kind: str, model: Model) -> Path:
    digest = hashlib.sha256()
    digest.update(model.identity.encode() + b"\n")
    for t in texts:
        digest.update(t.encode())
        digest.update(b"\n")
    return cache_dir / f"demo-{kind}-{len(texts)}-{digest.hexdigest()[:16]}.npy"


def embed(texts: list[str], cache_dir: Path, kind: str, model: Model) -> tuple[np.ndarray, float | None]:
    """(vectors of shape (len(texts), width), seconds spent embedding or None when cached)."""
    # Cache: key the model's identity and the texts; bound one file per (model, texts, kind);
    # owned by the demo; never invalidated (a changed input is a new key); --embed-cache elsewhere
    # or deleting the folder switches it off.
    path = cache_path(cache_dir, texts, kind, model)
    if path.exists():
        return np.load(path), None
    start = time.perf_counter()
    vectors = np.ascontiguousarray(model.encode(texts), dtype=np.float32)
    took = time.perf_counter() - start
    cache_dir.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(".partial.npy")
    np.save(partial, vectors)
    partial.replace(path)  # a run cut short never leaves a truncated cache behind
    return vectors, took


def spread(count: int, n: int) -> list[int]:
    """`n` indexes spread evenly over range(count), so the subset holds every source."""
    if n >= count:
        return list(range(count))
    return [i * count // n for i in range(n)]
