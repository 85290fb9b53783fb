"""Builds the text corpus of the vector benchmark: paragraphs of the Linux kernel
documentation (Debian's linux-doc-6.1, reStructuredText, gzipped) and of the Python
documentation sources (python3.11-doc), with markup lines dropped. Deterministic for
a given seed; nothing is downloaded."""
import gzip
import os
import random
import re

DOC_ROOTS = ["/usr/share/doc/linux-doc-6.1/Documentation", "/usr/share/doc/python3.11/html/_sources"]
_MARKUP = re.compile(r"^\s*(\.\.|::|[=\-~^*#+`'\"]{3,}\s*$|:\w+:)")


def paragraphs(min_chars=60, max_chars=1200):
    """Yields cleaned paragraphs in a fixed file order."""
    files = []
    for doc_root in DOC_ROOTS:
        for root, _dirs, names in os.walk(doc_root):
            for name in names:
                if name.endswith((".rst.gz", ".txt.gz", ".rst.txt")):
                    files.append(os.path.join(root, name))
    files.sort()
    seen = set()
    for path in files:
        try:
            opener = gzip.open if path.endswith(".gz") else open
            with opener(path, "rt", encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        for block in re.split(r"\n\s*\n", text):
            lines = [l.strip() for l in block.splitlines() if l.strip() and not _MARKUP.match(l)]
            para = " ".join(lines)
            para = re.sub(r"[`*_|]+", "", para)
            para = re.sub(r"\s+", " ", para).strip()
            if len(para) < min_chars or para in seen:
                continue
            seen.add(para)
            yield para[:max_chars]


def sample(n_base, n_queries, seed=1):
    """n_base base paragraphs and n_queries disjoint query paragraphs."""
    paras = list(paragraphs())
    rng = random.Random(seed)
    rng.shuffle(paras)
    if len(paras) < n_base + n_queries:
        raise SystemExit(f"corpus holds {len(paras)} paragraphs, fewer than {n_base + n_queries}")
    return paras[:n_base], paras[n_base:n_base + n_queries]


if __name__ == "__main__":
    print(sum(1 for _ in paragraphs()))
