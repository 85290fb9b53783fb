"""The demo's sentence model, downloaded from the model hub by name (skipped when the hub
cannot be reached), a folder standing in for the hub, and the demo going on without its
vector part when neither is there."""
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "scripts"))
import demo_embed  # noqa: E402
import sentence_model  # noqa: E402

SENTENCES = [
    "How do I stop a thread that is blocked waiting for a lock?",
    "A thread stuck on a mutex can be interrupted so that it gives up waiting.",
    "The recipe needs two cups of flour and a pinch of salt.",
]


@pytest.fixture(scope="module")
def hub_model():
    try:
        return sentence_model.resolve()
    except sentence_model.ModelUnavailable as e:
        pytest.skip(f"the model hub is unreachable or lacks the model: {e}")


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_hub_model_embeds_sentences_by_meaning(hub_model):
    assert hub_model.name == "Xenova/all-MiniLM-L6-v2"
    assert hub_model.runtime == "onnxruntime"
    vectors = hub_model.encode(SENTENCES)
    assert vectors.shape == (3, 384) and vectors.dtype == np.float32
    np.testing.assert_allclose(np.linalg.norm(vectors, axis=1), 1.0, atol=1e-5)
    question, paraphrase, unrelated = vectors
    assert question @ paraphrase > question @ unrelated + 0.2
    # Batching, padding and the longest-first order leave each text's vector as it is alone.
    np.testing.assert_allclose(hub_model.encode(SENTENCES[2:]), vectors[2:], atol=1e-5)


def test_batch_past_the_tokenizer_files_fixed_padding(hub_model):
    # The export's tokenizer.json pads every text to 128 tokens; a longer limit still batches.
    longer = sentence_model.resolve(None, max_seq_length=256)
    long_text = " ".join(f"step {i}: the page cache writes dirty pages back to the disk" for i in range(40))
    vectors = longer.encode([long_text, SENTENCES[0]])
    assert vectors.shape == (2, 384)
    np.testing.assert_allclose(vectors[1], hub_model.encode(SENTENCES[:1])[0], atol=1e-5)


def test_folder_stands_in_for_the_hub_and_keys_its_own_cache(hub_model, tmp_path):
    folder = tmp_path / "minilm"
    shutil.copytree(hub_model.folder, folder)  # follows the hub cache's links to the files
    local = sentence_model.resolve(folder)
    assert local.identity.startswith("dir:") and local.runtime == "onnxruntime"
    np.testing.assert_allclose(local.encode(SENTENCES), hub_model.encode(SENTENCES), atol=1e-5)

    # Same content elsewhere: same identity. Changed content, another model: other identities
    # and so other cache files.
    assert sentence_model.resolve(shutil.copytree(folder, tmp_path / "copy")).identity == local.identity
    (folder / "README.md").write_text("changed\n")
    changed = sentence_model.resolve(folder)
    keys = {demo_embed.cache_path(tmp_path, SENTENCES, "base", m) for m in (hub_model, local, changed)}
    assert len(keys) == 3


@pytest.mark.parametrize("name, expect", [
    (str(pathlib.Path("no") / "such" / "folder"), "the model folder"),
    ("./missing-model", "the model folder"),
    ("missing-model/", "the model folder"),
    ("two words", "neither a local folder nor a model hub name"),
])
def test_missing_folder_is_refused_by_name(name, expect):
    with pytest.raises(sentence_model.ModelUnavailable, match=expect):
        sentence_model.resolve(name)


@pytest.mark.parametrize("files", [{"notes.txt": "not a model\n"}, {"config.json": "{}"}])
def test_folder_without_a_model_is_refused_by_name(tmp_path, files):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    # Refused when resolved (no model files at all) or when loaded (sentence-transformers cannot
    # make a model of it, or is not installed): a message, never another exception.
    with pytest.raises(sentence_model.ModelUnavailable, match=re.escape(str(tmp_path))):
        sentence_model.resolve(tmp_path).encode(["a sentence"])


def test_demo_goes_on_without_vectors_when_the_hub_is_unreachable(tmp_path):
    corpus = tmp_path / "paragraphs.txt"
    lines = [f"paragraph {i} about the page cache, writeback and kernel memory allocation in detail"
             for i in range(300)] + ["a repeated paragraph about python asyncio coroutines and the ext4 journal"] * 3
    corpus.write_text("\n".join(lines) + "\n")
    endpoint = f"http://127.0.0.1:{closed_port()}"
    env = {**os.environ, "HF_ENDPOINT": endpoint, "HF_HOME": str(tmp_path / "hf")}
    env.pop("HF_HUB_OFFLINE", None)
    run = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "demo.py"), "--corpus", str(corpus), "--dir", str(tmp_path / "db"),
         "--embed", "20", "--embed-cache", str(tmp_path / "cache"), "--repeat", "1"],
        env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "Traceback" not in run.stderr
    for part in ("Xenova/all-MiniLM-L6-v2", endpoint, "cannot be reached", "--model DIR",
                 "going on without the vector searches"):
        assert part in run.stderr
    assert "vector search" not in run.stdout and "hybrid search" not in run.stdout
    assert "SQL over the catalog" in run.stdout and "a fresh connection" in run.stdout
