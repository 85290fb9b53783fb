#!/usr/bin/env python3
"""Builds the benchmark text corpus from documentation installed by Debian packages.

Sources (installed by scripts/bench):
  linux-doc-6.1   the kernel's documentation, reStructuredText (Documentation/**/*.rst.gz)
  python3.11-doc  the Python documentation sources (html/_sources/**/*.rst.txt)
  manpages        the Linux man pages (roff, /usr/share/man/man*/*.gz)

Extra sources (--extra; the million-document table benchmark), in this order:
  perl-doc               Perl's manual (roff man pages)
  postgresql-doc-15      the PostgreSQL manual (HTML)
  python-django-doc      the Django documentation (HTML)
  python-sqlalchemy-doc  the SQLAlchemy documentation (HTML)
  erlang-doc             the Erlang/OTP documentation (HTML)
  openjdk-17-doc         the Java SE API documentation (HTML)
  rust-doc               the Rust books and standard library documentation (HTML)
  llvm-15-doc            the LLVM documentation (HTML)
  git-doc                Git's manual (HTML)
  nodejs-doc             the Node.js API documentation (HTML)
  python-scipy-doc       the SciPy documentation (HTML)
  python-pandas-doc      the pandas documentation (HTML)
  libreoffice-help-en-us the LibreOffice help (HTML)
  gimp-help-en           the GIMP user manual (HTML)
  python-sklearn-doc     the scikit-learn documentation (HTML)
  python-astropy-doc     the Astropy documentation (HTML)
  kicad-doc-en           the KiCad manuals (HTML)
  wireshark-doc          the Wireshark guides (HTML)
  debian-handbook        the Debian administrator's handbook, all its translations (HTML)
  bacula-doc             the Bacula manuals (HTML)
  maxima-doc             the Maxima manual (HTML)
  python-biopython-doc   the Biopython tutorial (HTML)
  r-doc-html             the R manuals (HTML)
HTML loses its scripts, styles, navigation and preformatted blocks; every block element
ends a paragraph. Generated API pages repeat the same sentences on many pages, so an
extra paragraph already seen (in any source) is skipped.

Markup is stripped (directives, literal and code blocks, roles, references, roff
requests and escapes) and the text is split into paragraphs. The output, in the cache
directory (default ~/.cache/korvel-bench), is

  paragraphs.txt         one paragraph per line, UTF-8, in a fixed order (source, file path)
  corpus.json            counts and sizes per source, package versions
  paragraphs_extra.txt   the extra sources' paragraphs, same form (with --extra)
  corpus_extra.json      their counts, sizes and versions

A paragraph is kept when it has at least MIN_WORDS words and is mostly letters, so
leftover tables and code do not dominate. The build is deterministic: the same installed
packages give byte-identical output. Rebuilding is skipped when corpus.json records the
same package versions and settings (use --force to rebuild).
"""
from __future__ import annotations

import argparse
import gzip
import hashlib
import json
import multiprocessing
import os
import re
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path

MIN_WORDS = 8
VERSION = 1  # bump when the extraction changes

LINUX_DOC = Path("/usr/share/doc/linux-doc-6.1/Documentation")
PYTHON_DOC = Path("/usr/share/doc/python3.11/html/_sources")
MAN_ROOT = Path("/usr/share/man")

# ---------------------------------------------------------------- reStructuredText

# Directives whose indented body is code, tables of contents or generated content: the
# whole block goes. Every other directive (note, warning, function, ...) loses its line and
# keeps its prose body.
DROP_BLOCK_DIRECTIVES = {
    "code-block", "code", "sourcecode", "literalinclude", "kernel-doc", "toctree", "image",
    "figure", "include", "highlight", "raw", "doctest", "testcode", "testoutput",
    "testsetup", "testcleanup", "productionlist", "graphviz", "kernel-figure",
    "kernel-render", "kernel-feat", "kernel-include", "maintainers-include",
    "parsed-literal", "math", "csv-table", "list-table", "flat-table", "table", "cssclass",
    "c:macro", "c:function", "c:type", "c:struct", "c:member", "c:var", "c:enum",
    "c:enumerator", "c:union", "c:namespace", "c:namespace-push", "c:namespace-pop",
    "cpp:function", "cpp:type", "index", "literal", "audit-event", "opcode", "cmdoption",
    "option", "envvar", "sectionauthor", "moduleauthor", "only", "ifconfig", "rst-class",
    "role", "default-role", "contents", "sidebar", "tabularcolumns", "acks", "impl-detail",
    "miscnews", "availability", "program", "currentmodule", "module", "pdbcommand",
    "describe", "highlightlang", "centered", "hlist", "rubric",
}

DIRECTIVE_RE = re.compile(r"^\s*\.\.\s+([A-Za-z0-9_:.\-]+)::(.*)$")
COMMENT_RE = re.compile(r"^\s*\.\.(\s|$)")
UNDERLINE_RE = re.compile(r"^\s*([=\-~`^\"'#*+:._<>])\1{2,}\s*$")
SIMPLE_TABLE_RE = re.compile(r"^\s*=+(\s+=+)+\s*$")
GRID_RE = re.compile(r"^\s*[+|]([-=+|: ]*)[+|]?\s*$")
ROLE_RE = re.compile(r":[A-Za-z0-9_:.\-]+:`([^`]*)`")
REF_TEXT_RE = re.compile(r"`([^`<]*?)\s*<[^`>]*>`_{0,2}")
REF_RE = re.compile(r"`([^`]+)`_{1,2}")
LITERAL_RE = re.compile(r"``([^`]+)``")
BACKTICK_RE = re.compile(r"`([^`]+)`")
STRONG_RE = re.compile(r"\*\*([^*]+)\*\*")
EMPH_RE = re.compile(r"(?<![\w*])\*([^*\s][^*]*)\*(?![\w*])")
SUBST_RE = re.compile(r"\|([^|\s][^|]*)\|")
WORD_REF_RE = re.compile(r"\b(\w+)__?(?=\W|$)")
FOOTNOTE_RE = re.compile(r"\[(#|\*|\d+|#\w+)\]_")
BULLET_RE = re.compile(r"^(\s*)([-*+\u2022]|\d+[.)]|#[.)]|\(\d+\))\s+")
FIELD_RE = re.compile(r"^\s*:([^:]+):\s*")


def indent_of(line: str) -> int:
    return len(line) - len(line.lstrip(" "))


def rst_inline(text: str) -> str:
    text = ROLE_RE.sub(lambda m: re.sub(r"\s*<[^>]*>$", "", m.group(1)).lstrip("~!"), text)
    text = REF_TEXT_RE.sub(lambda m: m.group(1), text)
    text = LITERAL_RE.sub(lambda m: m.group(1), text)
    text = REF_RE.sub(lambda m: m.group(1), text)
    text = BACKTICK_RE.sub(lambda m: m.group(1), text)
    text = STRONG_RE.sub(lambda m: m.group(1), text)
    text = EMPH_RE.sub(lambda m: m.group(1), text)
    text = FOOTNOTE_RE.sub("", text)
    text = SUBST_RE.sub(lambda m: m.group(1), text)
    text = WORD_REF_RE.sub(lambda m: m.group(1), text)
    return text.replace("\\", "")


def rst_paragraphs(src: str):
    """Yields the prose paragraphs of one reStructuredText document."""
    lines = src.expandtabs(8).splitlines()
    para: list[str] = []
    literal_next = False  # the paragraph just ended with "::"

    def flush():
        nonlocal para, literal_next
        if para:
            text = " ".join(s.strip() for s in para)
            if text.endswith("::"):
                literal_next = True
                text = text[:-2].rstrip()
                if text and text[-1] != ":":
                    text += ":"
            if text:
                yield rst_inline(text)
        para = []

    i, n = 0, len(lines)
    while i < n:
        line = lines[i]
        stripped = line.strip()
        if not stripped:
            yield from flush()
            i += 1
            continue
        ind = indent_of(line)
        # The indented block after "::" is a literal (code) block.
        if literal_next and not para:
            literal_next = False
            if ind > 0:
                while i < n and (not lines[i].strip() or indent_of(lines[i]) >= ind):
                    i += 1
                continue
        literal_next = False
        m = DIRECTIVE_RE.match(line)
        if m or COMMENT_RE.match(line):
            yield from flush()
            name = m.group(1).lower() if m else ""
            drop = (not m) or name in DROP_BLOCK_DIRECTIVES or name.startswith("c:")
            # Directive options (":maxdepth: 2") and, for dropped blocks, the whole body.
            i += 1
            while i < n and (not lines[i].strip() or indent_of(lines[i]) > ind):
                body = lines[i]
                if not drop and body.strip() and not FIELD_RE.match(body):
                    break
                i += 1
            continue
        if UNDERLINE_RE.match(line) or SIMPLE_TABLE_RE.match(line) or GRID_RE.match(line) and ("+-" in line or "-+" in line or "=+" in line):
            # A heading's over/underline or a table border ends the paragraph.
            if para and UNDERLINE_RE.match(line) and len(para) == 1:
                para = []  # the heading itself is a title, not a paragraph
            yield from flush()
            i += 1
            continue
        if stripped.startswith(">>>") or stripped.startswith("$ ") or stripped.startswith("# "):
            yield from flush()
            while i < n and lines[i].strip():
                i += 1
            continue
        if stripped.startswith("|") and stripped.endswith("|"):
            line = stripped.strip("|").replace("|", " ")
        bm = BULLET_RE.match(line)
        if bm:
            yield from flush()
            line = line[bm.end():]
        para.append(line)
        i += 1
    yield from flush()


# ---------------------------------------------------------------- roff

ROFF_ESCAPES = {
    "\\-": "-", "\\e": "\\", "\\&": "", "\\|": "", "\\^": "", "\\0": " ", "\\ ": " ",
    "\\~": " ", "\\:": "", "\\/": "", "\\,": "", "\\%": "", "\\c": "", "\\'": "'", "\\`": "`",
    "\\.": ".",
}
SPECIAL_CHARS = {
    "em": "-", "en": "-", "hy": "-", "aq": "'", "dq": '"', "lq": '"', "rq": '"', "oq": "'",
    "cq": "'", "bu": "*", "co": "(c)", "rg": "(R)", "tm": "(TM)", "mu": "x", "<=": "<=",
    ">=": ">=", "->": "->", "<-": "<-", "ti": "~", "ha": "^", "rs": "\\", "lB": "[",
    "rB": "]", "lC": "{", "rC": "}", "at": "@", "sh": "#", "Do": "$", "dg": "+", "de": "deg",
}
ROFF_FONT_RE = re.compile(r"\\f(\[[^\]]*\]|\(..|.)")
ROFF_SPECIAL_RE = re.compile(r"\\(?:\(([^\s]{2})|\[([^\]]+)\])")
ROFF_STRING_RE = re.compile(r"\\\*(\(..|\[[^\]]*\]|.)")
ROFF_SIZE_RE = re.compile(r"\\s[+-]?\d+|\\s\[[^\]]*\]|\\s\(..")
ROFF_OTHER_RE = re.compile(r"\\[hvwxlLoNkzZ]'[^']*'|\\[nm]\(..|\\[nm]\[[^\]]*\]|\\[nm].")
PARA_MACROS = {"PP", "P", "LP", "SH", "SS", "TP", "IP", "HP", "TQ", "RS", "RE", "sp", "br",
               "TH", "SY", "YS", "in", "ti", "bp", "UR", "UE", "MT", "ME"}
FONT_MACROS = {"B", "I", "SM", "SB", "BR", "RB", "BI", "IB", "RI", "IR"}
NOFILL_START = {"nf", "EX"}
NOFILL_END = {"fi", "EE"}


def roff_inline(text: str) -> str:
    text = ROFF_FONT_RE.sub("", text)
    text = ROFF_SIZE_RE.sub("", text)
    text = ROFF_OTHER_RE.sub("", text)
    text = ROFF_STRING_RE.sub("", text)
    text = ROFF_SPECIAL_RE.sub(lambda m: SPECIAL_CHARS.get(m.group(1) or m.group(2), " "), text)
    for k, v in ROFF_ESCAPES.items():
        text = text.replace(k, v)
    return text.replace("\\", "")


def roff_args(rest: str) -> list[str]:
    # Macro arguments: whitespace separated, double quotes group.
    return [a[1:-1] if a.startswith('"') and a.endswith('"') and len(a) > 1 else a
            for a in re.findall(r'"[^"]*"|\S+', rest)]


def roff_paragraphs(src: str):
    """Yields the prose paragraphs of one man page in roff."""
    para: list[str] = []
    nofill = False
    table = False

    def flush():
        nonlocal para
        if para:
            yield roff_inline(" ".join(para))
        para = []

    for raw in src.splitlines():
        if raw.startswith(".\\\"") or raw.startswith("'\\\"") or raw.startswith("\\\""):
            continue
        if raw.startswith(".") or raw.startswith("'"):
            m = re.match(r"^[.'']\s*(\S+)\s*(.*)$", raw)
            if not m:
                continue
            req, rest = m.group(1), m.group(2)
            if req == "TS":
                yield from flush()
                table = True
                continue
            if req == "TE":
                table = False
                continue
            if table:
                continue
            if req in NOFILL_START:
                yield from flush()
                nofill = True
                continue
            if req in NOFILL_END:
                nofill = False
                continue
            if nofill:
                continue
            if req in PARA_MACROS:
                yield from flush()
                if req in ("IP",) and rest:
                    continue  # the tag of an indented paragraph is a label
                continue
            if req in FONT_MACROS:
                args = roff_args(rest)
                joined = "".join(args) if len(req) == 2 and req not in ("SM", "SB") else " ".join(args)
                if joined:
                    para.append(joined)
                continue
            continue  # every other request or macro carries no prose
        if table or nofill:
            continue
        if not raw.strip():
            yield from flush()
            continue
        para.append(raw.strip())
    yield from flush()


# ---------------------------------------------------------------- HTML

HTML_SKIP = {"script", "style", "pre", "nav", "header", "footer", "noscript", "head",
             "title", "svg", "math", "button", "select", "textarea", "template"}
HTML_BLOCKS = {"p", "li", "dd", "dt", "div", "td", "th", "tr", "table", "ul", "ol", "dl",
               "blockquote", "section", "article", "aside", "main", "body", "h1", "h2",
               "h3", "h4", "h5", "h6", "hr", "br", "figure", "figcaption", "caption",
               "details", "summary", "form", "fieldset", "legend", "center", "address"}
VOID_TAGS = {"br", "hr", "img", "meta", "link", "input", "area", "base", "col", "wbr",
             "source", "track", "embed", "param"}


class _HtmlParagraphs(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.out: list[str] = []
        self.buf: list[str] = []
        self.skip: list[str] = []  # open elements whose content is dropped

    def flush(self):
        if self.buf:
            self.out.append("".join(self.buf))
            self.buf = []

    def handle_starttag(self, tag, attrs):
        if tag in HTML_BLOCKS:
            self.flush()
        if tag in HTML_SKIP:
            self.skip.append(tag)

    def handle_startendtag(self, tag, attrs):
        if tag in HTML_BLOCKS:
            self.flush()

    def handle_endtag(self, tag):
        if tag in HTML_BLOCKS:
            self.flush()
        if self.skip and tag in HTML_SKIP:
            # Close up to the matching element (HTML often leaves inner ones open).
            while self.skip and self.skip.pop() != tag:
                pass

    def handle_data(self, data):
        if not self.skip:
            self.buf.append(data)


def html_paragraphs(src: str):
    """Yields the prose paragraphs of one HTML page."""
    p = _HtmlParagraphs()
    p.feed(src)
    p.close()
    p.flush()
    yield from p.out


# ---------------------------------------------------------------- assembly

WORD_RE = re.compile(r"[^\W\d_]+", re.UNICODE)


def keep(text: str) -> str | None:
    text = re.sub(r"\s+", " ", text).strip()
    if len(text.split(" ")) < MIN_WORDS:
        return None
    letters = sum(len(w) for w in WORD_RE.findall(text))
    if letters < 0.55 * len(text):
        return None
    return text


def read_text(path: Path) -> str:
    data = gzip.open(path).read() if path.suffix == ".gz" else path.read_bytes()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("latin-1")


def package_files(pkg: str) -> list[str]:
    out = subprocess.run(["dpkg", "-L", pkg], capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def package_version(pkg: str) -> str:
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True,
                         text=True, check=True)
    return out.stdout.strip()


def linux_doc_files() -> list[Path]:
    return sorted(Path(p) for p in package_files("linux-doc-6.1")
                  if p.startswith(str(LINUX_DOC) + "/") and p.endswith(".rst.gz"))


def python_doc_files() -> list[Path]:
    return sorted(Path(p) for p in package_files("python3.11-doc")
                  if p.startswith(str(PYTHON_DOC) + "/") and p.endswith(".rst.txt"))


def man_files() -> list[Path]:
    out = []
    for p in package_files("manpages"):
        path = Path(p)
        # English pages only; links and ".so" redirections are skipped later.
        if p.startswith(str(MAN_ROOT) + "/man") and path.is_file() and not path.is_symlink():
            out.append(path)
    return sorted(out)


def html_files(pkg: str) -> list[Path]:
    out = []
    for p in package_files(pkg):
        path = Path(p)
        if (p.endswith(".html") or p.endswith(".html.gz")) and path.is_file() and not path.is_symlink():
            out.append(path)
    return sorted(out)


def perl_man_files() -> list[Path]:
    return sorted(Path(p) for p in package_files("perl-doc")
                  if p.startswith(str(MAN_ROOT) + "/man") and p.endswith(".gz")
                  and Path(p).is_file() and not Path(p).is_symlink())


SOURCES = [
    ("linux-doc-6.1", linux_doc_files, rst_paragraphs),
    ("python3.11-doc", python_doc_files, rst_paragraphs),
    ("manpages", man_files, roff_paragraphs),
]

EXTRA_SOURCES = [("perl-doc", perl_man_files, roff_paragraphs)] + [
    (pkg, lambda pkg=pkg: html_files(pkg), html_paragraphs)
    for pkg in ("postgresql-doc-15", "python-django-doc", "python-sqlalchemy-doc", "erlang-doc",
                "openjdk-17-doc", "rust-doc", "llvm-15-doc", "git-doc", "nodejs-doc",
                "python-scipy-doc", "python-pandas-doc", "libreoffice-help-en-us", "gimp-help-en",
                "python-sklearn-doc", "python-astropy-doc", "kicad-doc-en", "wireshark-doc",
                "debian-handbook", "bacula-doc", "maxima-doc", "python-biopython-doc", "r-doc-html")
]

# name -> (sources, paragraph file, metadata file, skip repeated paragraphs)
SETS = {
    "base": (SOURCES, "paragraphs.txt", "corpus.json", False),
    "extra": (EXTRA_SOURCES, "paragraphs_extra.txt", "corpus_extra.json", True),
}


def file_paragraphs(job) -> list[str]:
    """The kept paragraphs of one file (a worker's unit)."""
    path, splitter = job
    text = read_text(path)
    if splitter is roff_paragraphs and text.lstrip().startswith(".so "):
        return None
    return [k for k in map(keep, splitter(text)) if k is not None]


def paragraph_key(text: str) -> bytes:
    return hashlib.blake2b(text.encode("utf-8"), digest_size=12).digest()


def build(out_dir: Path, which: str = "base", workers: int = 1) -> dict:
    sources, name, meta_name, dedup = SETS[which]
    out_dir.mkdir(parents=True, exist_ok=True)
    tmp = out_dir / (name + ".tmp")
    meta = {"version": VERSION, "min_words": MIN_WORDS, "sources": {}}
    seen: set[bytes] = set()
    if dedup:
        with open(out_dir / "paragraphs.txt", encoding="utf-8") as base:
            seen.update(paragraph_key(line.rstrip("\n")) for line in base)
    total_docs = total_bytes = 0
    reused = reusable_prefix(out_dir, which)
    pool = multiprocessing.Pool(workers) if workers > 1 else None
    try:
        with open(tmp, "w", encoding="utf-8", newline="\n") as f:
            if reused:
                with open(out_dir / name, encoding="utf-8") as old:
                    for pkg, m in reused:
                        for _ in range(m["paragraphs"]):
                            line = old.readline()
                            f.write(line)
                            seen.add(paragraph_key(line.rstrip("\n")))
                        meta["sources"][pkg] = m
                        total_docs += m["paragraphs"]
                        total_bytes += m["bytes"]
                        print(f"corpus: {pkg}: reused, {m['paragraphs']} paragraphs", file=sys.stderr)
            for pkg, lister, splitter in sources[len(reused):]:
                files = lister()
                jobs = [(path, splitter) for path in files]
                results = pool.imap(file_paragraphs, jobs, chunksize=8) if pool else map(file_paragraphs, jobs)
                docs = nbytes = used = 0
                for paras in results:  # in file order: the output stays deterministic
                    if paras is None:
                        continue
                    used += 1
                    for p in paras:
                        if dedup:
                            key = paragraph_key(p)
                            if key in seen:
                                continue
                            seen.add(key)
                        f.write(p + "\n")
                        docs += 1
                        nbytes += len(p.encode("utf-8"))
                meta["sources"][pkg] = {"version": package_version(pkg), "files": used,
                                        "paragraphs": docs, "bytes": nbytes}
                total_docs += docs
                total_bytes += nbytes
                print(f"corpus: {pkg}: {used} files, {docs} paragraphs, {nbytes / 1e6:.1f} MB",
                      file=sys.stderr)
    finally:
        if pool:
            pool.close()
    os.replace(tmp, out_dir / name)
    meta["paragraphs"] = total_docs
    meta["bytes"] = total_bytes
    (out_dir / meta_name).write_text(json.dumps(meta, indent=2) + "\n")
    return meta


def reusable_prefix(out_dir: Path, which: str) -> list[tuple[str, dict]]:
    """The leading sources of the last build of a set that are still the same (same order,
    package versions and settings): their paragraphs are copied instead of parsed again."""
    sources, name, meta_name, _ = SETS[which]
    try:
        meta = json.loads((out_dir / meta_name).read_text())
    except (OSError, ValueError):
        return []
    if meta.get("version") != VERSION or meta.get("min_words") != MIN_WORDS or not (out_dir / name).is_file():
        return []
    out = []
    for (pkg, _, _), (old_pkg, m) in zip(sources, meta.get("sources", {}).items()):
        if pkg != old_pkg or m.get("version") != package_version(pkg):
            break
        out.append((pkg, m))
    return out


def up_to_date(out_dir: Path, which: str = "base") -> bool:
    sources, name, meta_name, _ = SETS[which]
    try:
        meta = json.loads((out_dir / meta_name).read_text())
    except (OSError, ValueError):
        return False
    if meta.get("version") != VERSION or meta.get("min_words") != MIN_WORDS:
        return False
    if not (out_dir / name).is_file():
        return False
    for pkg, _, _ in sources:
        if meta.get("sources", {}).get(pkg, {}).get("version") != package_version(pkg):
            return False
    return True


def default_cache() -> Path:
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "korvel-bench"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", type=Path, default=default_cache(), help="cache directory")
    ap.add_argument("--force", action="store_true", help="rebuild even when up to date")
    ap.add_argument("--extra", action="store_true", help="also build the extra sources' file")
    ap.add_argument("--workers", type=int, default=3, help="processes parsing files")
    args = ap.parse_args()
    sets = ["base", "extra"] if args.extra else ["base"]
    for which in sets:
        for pkg, _, _ in SETS[which][0]:
            if subprocess.run(["dpkg", "-s", pkg], capture_output=True).returncode != 0:
                print(f"corpus: package {pkg} is not installed (run scripts/bench)", file=sys.stderr)
                return 2
    for which in sets:
        name = SETS[which][1]
        if not args.force and up_to_date(args.out, which):
            print(f"corpus: {name} up to date in {args.out}", file=sys.stderr)
            continue
        meta = build(args.out, which, args.workers)
        print(f"corpus: {meta['paragraphs']} paragraphs, {meta['bytes'] / 1e6:.1f} MB in "
              f"{args.out / name}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
