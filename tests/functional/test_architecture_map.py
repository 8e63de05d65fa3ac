"""docs/ARCHITECTURE.md names only what exists. Every name it puts in backticks that looks like
a code name is looked for in the code, comments left out:

    src/file, tools/dir/    (a path under src/, tools/ or bench/) the file or folder exists
    name.cpp, name.*        (a bare file name or pattern) a file under src/, tools/ or bench/
    Name, k_name, Name()    an identifier of src/ (of tools/ and bench/ too, and the CMake
                            files, where the paragraph names `tools/` or `bench/`)
    ns::A::B                A in a file that opens namespace ns; A is a declared type and B
                            is defined as A::B or named inside A's body
    `Name` (`file`          the name is in that file (`X.*`: in one of them); so is
    `Name` in `file`        `Name` (same file) for the file named before it

Lower-case words without an underscore (shell commands, namespaces, system calls) and texts with
blanks (commands as typed) are not code names. Only this document is read.
"""

import re
from functools import lru_cache
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
DOC = REPO / "docs" / "ARCHITECTURE.md"
CODE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".py", ".txt", ".cmake"}
TICKED = re.compile(r"`([^`]+)`")
IDENT = re.compile(r"^~?[A-Za-z_][A-Za-z0-9_]*(::~?[A-Za-z_][A-Za-z0-9_]*)*(\(\))?$")
FILE_NAME = re.compile(r"^[\w*.-]+\.(\*|[A-Za-z]+)$")
# A name and the file the text puts it in: `Name` (`file` ... or `Name` in `file`.
PLACED = re.compile(r"`([^`\s]+)` (?:\(|in )`([^`\s]+)`")
SAME_FILE = re.compile(r"`([^`\s]+)` \(same file\)")
# C and C++ comments (strings and character literals matched first so that they stay).
CPP_TOKENS = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*|/\*.*?\*/', re.S)
PY_TOKENS = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|#[^\n]*')


def _without_comments(path):
    text = path.read_text(errors="replace")
    tokens = PY_TOKENS if path.suffix in (".py", ".txt", ".cmake") else CPP_TOKENS
    return tokens.sub(lambda m: m.group(0) if m.group(0)[0] in "\"'" else " ", text)


@lru_cache(maxsize=None)
def _sources(trees):
    files = {}
    for tree in trees:
        root = REPO / tree
        found = [root] if root.is_file() else sorted(p for p in root.rglob("*") if p.is_file())
        for path in found:
            if path.suffix in CODE_SUFFIXES or path.name == "CMakeLists.txt":
                files[path] = _without_comments(path)
    return files


def _word(name):
    return re.compile(r"(?<![\w])" + re.escape(name) + r"(?![\w])")


def _is_code_name(text):
    if not IDENT.match(text):
        return False
    bare = text.removesuffix("()")
    return ("::" in bare or text.endswith("()") or "_" in bare
            or (re.search(r"[A-Z]", bare) and re.search(r"[a-z]", bare)))


def _namespaces(files):
    return {m.group(1) for text in files.values()
            for m in re.finditer(r"\bnamespace\s+(\w+)\s*\{", text)}


def _bodies(name, files):
    """The bodies of every class, struct or enum declared with this name."""
    head = re.compile(r"\b(?:class|struct|union|enum(?:\s+class)?)\s+" + re.escape(name)
                      + r"\b[^;{()]*\{")
    for text in files.values():
        for m in head.finditer(text):
            depth, i = 1, m.end()
            while i < len(text) and depth:
                depth += {"{": 1, "}": -1}.get(text[i], 0)
                i += 1
            yield text[m.end():i]


def _exists(name, files):
    parts = name.removesuffix("()").split("::")
    spaces = _namespaces(files)
    while len(parts) > 1 and parts[0] in spaces:
        opened = re.compile(r"\bnamespace\s+" + parts[0] + r"\s*\{")
        files = {path: text for path, text in files.items() if opened.search(text)}
        parts = parts[1:]
    if len(parts) == 1:
        word = _word(parts[0])
        return any(word.search(text) for text in files.values())
    qualified = _word("::".join(parts))
    if any(qualified.search(text) for text in files.values()):
        return True
    owner, member = parts[-2], _word(parts[-1])
    return any(member.search(body) for body in _bodies(owner, files))


def _file_matches(pattern):
    """Files of the repository a path (`src/ip/stack.*`) or a bare name (`stack.*`) names."""
    if "/" in pattern:
        return [p for p in REPO.glob(pattern.rstrip("/")) if p.exists()]
    return [p for tree in ("src", "tools", "bench") for p in (REPO / tree).rglob(pattern)
            if p.is_file()]


def _paragraphs():
    """(first line number, text) of each paragraph, table row and list item."""
    found, start, lines = [], None, []
    for number, line in enumerate(DOC.read_text().split("\n"), 1):
        new = not line.strip() or line.startswith("|") or re.match(r"^\d+\. ", line)
        if new and lines:
            found.append((start, " ".join(lines)))
            lines = []
        if line.strip():
            if not lines:
                start = number
            lines.append(line.strip())
    if lines:
        found.append((start, " ".join(lines)))
    return found


def _missing():
    missing = []
    for line, text in _paragraphs():
        trees = ("src",)
        if "`tools/`" in text or "`bench/`" in text:
            trees = ("src", "tools", "bench", "CMakeLists.txt")
        files = _sources(trees)
        for ticked in TICKED.findall(text):
            if " " in ticked:
                continue
            if "/" in ticked or FILE_NAME.match(ticked):
                if "/" in ticked and not ticked.startswith(("src/", "tools/", "bench/")):
                    continue  # not code: the build, other docs, an installed place (PREFIX/bin)
                if not _file_matches(ticked):
                    missing.append(f"line {line}: file {ticked}")
            elif _is_code_name(ticked) and not _exists(ticked, files):
                missing.append(f"line {line}: {ticked} (in {', '.join(trees)})")
        placed = [(m.start(), m.group(1), m.group(2)) for m in PLACED.finditer(text)]
        placed += [(m.start(), m.group(1), None) for m in SAME_FILE.finditer(text)]
        last_file = None
        for _, name, where in sorted(placed):
            where = where or last_file
            if where is None or not _is_code_name(name):
                continue
            last_file = where
            targets = {p: _without_comments(p) for p in _file_matches(where) if p.is_file()}
            if targets and not _exists(name, targets):
                missing.append(f"line {line}: {name} (not in {where})")
    return missing


def test_every_code_name_of_the_architecture_map_exists():
    missing = _missing()
    assert not missing, ("docs/ARCHITECTURE.md names what the code does not have:\n  "
                         + "\n  ".join(missing))
