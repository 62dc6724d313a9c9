#!/usr/bin/env python3
"""Checks the includes of the C++ tree against the folders' table in
ARCHITECTURE.md: each folder of src/ may include only itself and what its
"May use" cell names; product code never includes testing/; the dev service
uses src/base/ alone; the libraries stay where the table says. The table itself
must have no circle. Prints each offending include and exits 1 when there is
one; exits 0 quietly otherwise.

    scripts/check-layers.py [SOURCE_DIR]
"""

import re
import sys
from pathlib import Path

ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|[^|]*\|\s*([^|]*?)\s*\|\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)

# Where each third-party library may be included, by the prefix of its headers.
LIBRARIES = {
    "curl/": {"client"},
    "utf8proc": {"text"},
    "nlohmann/": None,  # the folders that decode records: read from the table's prose below
}


def floors(architecture: str) -> "dict[str, set[str]]":
    """The src/ folders in table order, each with the folders it may use."""
    allowed: "dict[str, set[str]]" = {}
    for line in architecture.splitlines():
        match = ROW.match(line)
        if not match or not match.group(1).startswith("src/"):
            continue
        name = match.group(1)[len("src/") :].rstrip("/")
        cell = match.group(2)
        if "everything above" in cell:
            uses = set(allowed)
        elif "standard library" in cell:
            uses = set()
        else:
            uses = {word.strip() for word in cell.split(",") if word.strip()}
        allowed[name] = uses
    return allowed


def circles(allowed: "dict[str, set[str]]") -> "list[str]":
    found = []
    for start in allowed:
        stack, seen = [start], set()
        while stack:
            for used in allowed.get(stack.pop(), set()):
                if used == start:
                    found.append(start)
                    stack = []
                    break
                if used not in seen:
                    seen.add(used)
                    stack.append(used)
    return found


def decoding_folders(architecture: str) -> "set[str]":
    """The folders the prose names for nlohmann/json: "nlohmann/json only where
    records are decoded (`a/`, `b/`)"."""
    match = re.search(r"nlohmann/json only where[^(]*\(([^)]*)\)", architecture.replace("\n", " "))
    return set(re.findall(r"`([a-z_]+)/`", match.group(1))) if match else set()


def sources(folder: Path):
    for path in sorted(folder.rglob("*")):
        if path.suffix in (".h", ".cc", ".in") and path.is_file():
            yield path


def main() -> int:
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    architecture = (root / "ARCHITECTURE.md").read_text(encoding="utf-8")
    allowed = floors(architecture)
    libraries = dict(LIBRARIES, **{"nlohmann/": decoding_folders(architecture)})
    problems = [f"ARCHITECTURE.md: the floors make a circle through {name}" for name in circles(allowed)]
    if not allowed or "base" not in allowed:
        problems.append("ARCHITECTURE.md: no table of src/ folders found")

    src = root / "src"
    for path in sources(src):
        relative = path.relative_to(src)
        folder = relative.parts[0] if len(relative.parts) > 1 else relative.name
        is_test = path.stem.endswith("_test")
        uses = allowed.get(folder)
        if uses is None:
            problems.append(f"src/{relative}: its folder is not in ARCHITECTURE.md's table")
            continue
        for kind, header in INCLUDE.findall(path.read_text(encoding="utf-8")):
            where = f"src/{relative}: #include {header}"
            first = header.split("/")[0] if "/" in header else None
            if kind == '"' and first is not None:
                if first == "testing":
                    if not is_test:
                        problems.append(f"{where}: product code never includes test support")
                elif first in allowed and first != folder and first not in uses:
                    problems.append(f"{where}: {folder} may use only {', '.join(sorted(uses)) or 'the standard library'}")
            if kind == "<":
                for prefix, folders in libraries.items():
                    if header.startswith(prefix) and folder not in folders and not is_test:
                        problems.append(f"{where}: that library belongs in {', '.join(sorted(folders))}")

    for path in sources(root / "devservice"):
        for kind, header in INCLUDE.findall(path.read_text(encoding="utf-8")):
            first = header.split("/")[0] if "/" in header else None
            if kind == '"' and first in allowed and first != "base":
                problems.append(f"{path.relative_to(root)}: #include {header}: the dev service uses src/base/ alone")

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
