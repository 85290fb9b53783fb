"""Sentence embeddings for the demo and the vector benchmark, from a model on the model hub
(by name, e.g. "Xenova/all-MiniLM-L6-v2") or from a local folder.

A model with an ONNX export (`onnx/model.onnx` or `model.onnx`, beside its `tokenizer.json`)
runs on ONNX Runtime with `tokenizers`: mean pooling over the tokens, then L2 normalisation,
as all-MiniLM-L6-v2's model card gives them (a `1_Pooling/config.json` asking for the CLS
token is followed). A model without one (a plain sentence-transformers folder or repository)
is run by sentence-transformers, which the user installs for it, with PyTorch.

`resolve` finds the model and its identity (name and hub revision, or the folder's content
digest) without loading it, so callers can key caches by it; `Model.encode` loads it on
first use. Downloads go through huggingface_hub, which honours the HF_* environment
variables (HF_ENDPOINT, HF_HOME, HF_HUB_*) and keeps its own cache.
"""
from __future__ import annotations

import hashlib
import json
import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np

DEFAULT_MODEL = "Xenova/all-MiniLM-L6-v2"
ONNX_FILES = ("onnx/model.onnx", "model.onnx")
# What an ONNX export needs besides its weights; small files only.
SIDE_FILES = ("tokenizer.json", "config.json", "1_Pooling/config.json", "modules.json")
BATCH = 64


class ModelUnavailable(Exception):
    """The model can be neither downloaded nor found locally; the message says why and what to do."""


def hub_endpoint() -> str:
    from huggingface_hub import constants

    return constants.ENDPOINT


def folder_digest(folder: Path) -> str:
    """Content digest of a model folder: every file's relative path and bytes, hidden ones left out."""
    digest = hashlib.sha256()
    for path in sorted(p for p in folder.rglob("*") if p.is_file()):
        rel = path.relative_to(folder).as_posix()
        if any(part.startswith(".") for part in rel.split("/")):
            continue
        digest.update(rel.encode() + b"\0")
        with path.open("rb") as f:
            while chunk := f.read(1 << 20):
                digest.update(chunk)
        digest.update(b"\0")
    return digest.hexdigest()


def _download(name: str) -> Path:
    """The snapshot folder of hub model `name` holding its ONNX export and side files (if any)."""
    try:
        from huggingface_hub import snapshot_download
        from huggingface_hub.errors import (GatedRepoError, HFValidationError, LocalEntryNotFoundError,
                                            RepositoryNotFoundError, RevisionNotFoundError)
    except ImportError as e:
        raise ModelUnavailable(f"the sentence model {name!r} needs huggingface_hub ({e}); "
                               "pip install -r scripts/requirements-embed.txt") from None
    try:
        # Falls back to the local hub cache by itself when the hub cannot be reached.
        return Path(snapshot_download(name, allow_patterns=[*ONNX_FILES, *SIDE_FILES]))
    except HFValidationError:
        raise ModelUnavailable(f"{name!r} is neither a local folder nor a model hub name (owner/name); "
                               "pass --model with a hub name or a folder holding the model") from None
    except (RepositoryNotFoundError, GatedRepoError, RevisionNotFoundError) as e:
        raise ModelUnavailable(f"the sentence model {name!r} is not available on the model hub at "
                               f"{hub_endpoint()} ({type(e).__name__}); name another one, or pass "
                               "--model DIR with a folder holding the model") from None
    except (LocalEntryNotFoundError, OSError) as e:
        cause = e.__cause__ or e.__context__
        status = getattr(getattr(cause, "response", None), "status_code", None)
        if status is not None:  # the hub answered, but not with the model
            raise ModelUnavailable(f"the model hub at {hub_endpoint()} does not serve the sentence model {name!r} "
                                   f"(HTTP {status}) and it is not in the local hub cache; name another one, or "
                                   "pass --model DIR with a folder holding the model") from None
        reason = " ".join(str(cause or e).split())[:160]
        raise ModelUnavailable(f"cannot download the sentence model {name!r}: the model hub at {hub_endpoint()} "
                               f"cannot be reached ({reason}) and the model is not in the local hub cache. "
                               "On a machine without the hub, pass --model DIR with a folder holding the "
                               "model") from None


@dataclass(frozen=True)
class Model:
    """A resolved model: `identity` keys caches, `folder` holds its files."""

    name: str
    identity: str
    folder: Path
    max_seq_length: int = 128

    @property
    def onnx_file(self) -> Path | None:
        return next((self.folder / f for f in ONNX_FILES if (self.folder / f).is_file()), None)

    @property
    def runtime(self) -> str:
        return "onnxruntime" if self.onnx_file else "sentence-transformers"

    def encode(self, texts: list[str]) -> np.ndarray:
        """Unit-length float32 vectors, one row per text."""
        if not texts:
            raise ValueError("nothing to embed")
        return _loaded(self).encode(texts)


def resolve(name_or_dir: str | os.PathLike | None = None, max_seq_length: int = 128) -> Model:
    """The model named on the hub, or held by a local folder; raises ModelUnavailable."""
    spec = str(name_or_dir or DEFAULT_MODEL)
    folder = Path(spec).expanduser()
    if folder.is_dir():
        folder = folder.resolve()
        if not any((folder / f).is_file() for f in (*ONNX_FILES, "modules.json", "config.json")):
            raise ModelUnavailable(f"the folder {str(folder)!r} holds no sentence model: neither an ONNX export "
                                   f"({' or '.join(ONNX_FILES)} beside tokenizer.json) nor a sentence-transformers "
                                   "model (modules.json, config.json)")
        return Model(str(folder), f"dir:{folder_digest(folder)}:{max_seq_length}", folder, max_seq_length)
    if spec.startswith((".", "/", "~")) or spec.endswith("/") or spec.count("/") > 1:  # a path, not owner/name
        raise ModelUnavailable(f"the model folder {spec!r} does not exist")
    snapshot = _download(spec)
    # The hub cache keeps each revision under snapshots/<commit hash>.
    return Model(spec, f"hub:{spec}@{snapshot.name}:{max_seq_length}", snapshot, max_seq_length)


_LOADED: dict[str, object] = {}


def _loaded(model: Model):
    if model.identity not in _LOADED:
        runner = _OnnxRunner if model.onnx_file else _SentenceTransformersRunner
        _LOADED[model.identity] = runner(model)
    return _LOADED[model.identity]


def _threads() -> int:
    # Every core by default; KORVEL_BENCH_EMBED_THREADS sets fewer on a shared machine, where
    # more threads than free cores slow the model down sharply.
    return int(os.environ.get("KORVEL_BENCH_EMBED_THREADS", "0")) or len(os.sched_getaffinity(0))


def _pooling(folder: Path) -> str:
    config = folder / "1_Pooling" / "config.json"
    if config.is_file() and json.loads(config.read_text()).get("pooling_mode_cls_token"):
        return "cls"
    return "mean"


def _compiled_tokenizer(path: Path, max_length: int):
    """A tokenizer that truncates to `max_length` and pads each batch to its longest text, with
    the padding token of the model's tokenizer.json (which often pads every text to a fixed length)."""
    import tokenizers

    tok = tokenizers.Tokenizer.from_file(str(path))
    if hasattr(tok, "compile"):  # tokenizers 1.x: settings on the editable tokenizer, then compile
        tok.truncation = tokenizers.Truncation(max_length=max_length)
        given = tok.padding
        tok.padding = (tokenizers.Padding(direction=given.direction, pad_id=given.pad_id,
                                          pad_type_id=given.pad_type_id, pad_token=given.pad_token)
                       if given else tokenizers.Padding())
        return tok.compile()
    tok.enable_truncation(max_length=max_length)  # tokenizers 0.x
    given = tok.padding or {}
    tok.enable_padding(**{k: given[k] for k in ("direction", "pad_id", "pad_type_id", "pad_token") if k in given})
    return tok


class _OnnxRunner:
    def __init__(self, model: Model):
        try:
            import onnxruntime
            import tokenizers  # noqa: F401
        except ImportError as e:
            raise ModelUnavailable(f"running the sentence model {model.name!r} needs onnxruntime and tokenizers "
                                   f"({e}): pip install -r scripts/requirements-embed.txt") from None
        tokenizer = model.folder / "tokenizer.json"
        if not tokenizer.is_file():
            raise ModelUnavailable(f"the sentence model {model.name!r} has an ONNX export but no tokenizer.json")
        self.tokenizer = _compiled_tokenizer(tokenizer, model.max_seq_length)
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = _threads()
        options.inter_op_num_threads = 1
        options.log_severity_level = 3
        self.session = onnxruntime.InferenceSession(str(model.onnx_file), options,
                                                    providers=["CPUExecutionProvider"])
        self.inputs = {i.name for i in self.session.get_inputs()}
        self.pooling = _pooling(model.folder)

    def encode(self, texts: list[str]) -> np.ndarray:
        out = None
        # Longest first, so each batch pads to texts of about its own length.
        order = np.argsort([-len(t) for t in texts], kind="stable")
        for at in range(0, len(texts), BATCH):
            rows = order[at : at + BATCH]
            encodings = self.tokenizer.encode_batch([texts[i] for i in rows])
            ids = np.array([e.ids for e in encodings], dtype=np.int64)
            mask = np.array([e.attention_mask for e in encodings], dtype=np.int64)
            feed = {"input_ids": ids, "attention_mask": mask}
            if "token_type_ids" in self.inputs:
                feed["token_type_ids"] = np.zeros_like(ids)
            hidden = self.session.run(None, feed)[0]
            if self.pooling == "cls":
                pooled = hidden[:, 0]
            else:
                weights = mask[..., None].astype(np.float32)
                pooled = (hidden * weights).sum(1) / np.clip(weights.sum(1), 1e-9, None)
            if out is None:
                out = np.empty((len(texts), pooled.shape[1]), dtype=np.float32)
            out[rows] = pooled / np.clip(np.linalg.norm(pooled, axis=1, keepdims=True), 1e-12, None)
        return out


class _SentenceTransformersRunner:
    def __init__(self, model: Model):
        try:
            import torch
            from sentence_transformers import SentenceTransformer
        except ImportError:
            raise ModelUnavailable(
                f"the sentence model {model.name!r} has no ONNX export; running it needs sentence-transformers "
                "with PyTorch (its CPU build is enough): pip install sentence-transformers") from None
        torch.set_num_threads(_threads())
        try:
            if model.identity.startswith("hub:"):
                self.model = SentenceTransformer(model.name, revision=model.folder.name, device="cpu")
            else:
                self.model = SentenceTransformer(str(model.folder), device="cpu")
        except (OSError, ValueError) as e:  # files missing, or not a model it knows
            reason = " ".join(str(e).split())[:300]
            raise ModelUnavailable(f"sentence-transformers cannot load the sentence model {model.name!r}: "
                                   f"{reason}") from None
        self.model.max_seq_length = model.max_seq_length

    def encode(self, texts: list[str]) -> np.ndarray:
        vectors = self.model.encode(texts, batch_size=BATCH, normalize_embeddings=True, convert_to_numpy=True)
        return np.ascontiguousarray(vectors, dtype=np.float32)
