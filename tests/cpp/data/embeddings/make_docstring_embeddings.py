"""Writes docstrings.npy: sentence embeddings of real English text for the vector
recall tests, 2000 rows of 384 int8 values (unit vectors times 400, rounded).

The text is the first sentence of every docstring of the standard library modules
below (deduplicated, sorted); the model is all-MiniLM-L6-v2 in its ONNX export, mean
pooled and normalised, loaded by bench/sentence_model.py (scripts/requirements-embed.txt);
run it from this directory."""
import importlib
import inspect
import re
import sys
from pathlib import Path

import numpy as np

MODULES = ["argparse", "asyncio", "collections", "concurrent.futures", "csv", "datetime", "decimal", "email",
           "fractions", "functools", "http.client", "http.server", "inspect", "io", "itertools", "json", "logging",
           "mailbox", "multiprocessing", "os", "pathlib", "pickle", "re", "shutil", "smtplib", "socket",
           "sqlite3", "ssl", "statistics", "string", "subprocess", "tarfile", "tempfile", "textwrap", "threading",
           "tkinter", "turtle", "typing", "unittest", "urllib.request", "uuid", "xml.dom.minidom", "zipfile"]
ROWS = 2000
MODEL = "Xenova/all-MiniLM-L6-v2"


def sentences():
    out = set()
    for name in MODULES:
        try:
            mod = importlib.import_module(name)
        except ImportError:
            continue
        for obj in [mod] + [v for _, v in inspect.getmembers(mod)]:
            doc = inspect.getdoc(obj) or ""
            first = re.split(r"(?<=[.!?])\s", " ".join(doc.split()), maxsplit=1)[0]
            if 30 <= len(first) <= 300:
                out.add(first)
            for _, member in inspect.getmembers(obj) if inspect.isclass(obj) else []:
                d = " ".join((inspect.getdoc(member) or "").split())
                s = re.split(r"(?<=[.!?])\s", d, maxsplit=1)[0]
                if 30 <= len(s) <= 300:
                    out.add(s)
    return sorted(out)


def load_model():
    # The project's one sentence-model loader: the ONNX export, mean pooled and normalised.
    sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "bench"))
    import sentence_model

    return sentence_model.resolve(MODEL, max_seq_length=128)


if __name__ == "__main__":
    # The model first: fetching it loads the hub client's modules, and the docstrings collected
    # depend on what is loaded (docstrings.npy was made with them loaded: 3235 sentences, not 3224).
    model = load_model()
    texts = sentences()
    # An even spread over the sorted sentences, so no one module dominates.
    picked = [texts[i] for i in np.linspace(0, len(texts) - 1, ROWS).astype(int)]
    vecs = model.encode(picked)
    np.save("docstrings.npy", np.clip(np.rint(vecs * 400), -127, 127).astype(np.int8))
    print(len(texts), "sentences,", len(picked), "embedded")
