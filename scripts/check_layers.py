#!/usr/bin/env python3
"""Checks that the libraries of the tree include each other one way only.

Every source folder is one library: runtime/, control/, http/ (with v2/),
acme/, each modules/<name>/ and gateways/<name>/, console/, control/server/,
control/master/, src/, and each front end below apps/. A library may include
headers of its own layer and the layers below it, never of one above; within
a layer the libraries must not include each other in a circle. The front ends
include nothing of the server. Prints every offending include and exits 1.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Layer of each library; a library sees its own layer and those below.
LAYERS = [
    (re.compile(r"^runtime$"), 0),
    (re.compile(r"^(control|http|acme)$"), 1),
    (re.compile(r"^(modules|gateways)/[^/]+$"), 2),
    (re.compile(r"^console$"), 3),
    (re.compile(r"^control/server$"), 4),
    (re.compile(r"^control/master$"), 5),
    (re.compile(r"^src$"), 6),
]
SKIPPED = ("tests", "bench", "fuzz", "build", "docs", "scripts", "cmake", "var", ".git")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def library_of(path):
    """The library a file of the tree belongs to, or None."""
    parts = path.split("/")
    if parts[0] in SKIPPED or len(parts) < 2:
        return None
    if parts[0] == "apps":
        return "/".join(parts[:2]) if len(parts) > 2 else None
    if parts[0] in ("modules", "gateways"):
        return "/".join(parts[:2]) if len(parts) > 2 else None
    if parts[0] == "control" and parts[1] in ("server", "master") and len(parts) > 2:
        return "control/" + parts[1]
    if parts[0] == "http":
        return "http"
    return parts[0]


def layer_of(library):
    if library.startswith("apps/"):
        return None
    for pattern, layer in LAYERS:
        if pattern.match(library):
            return layer
    return None


def sources():
    for folder, dirs, files in os.walk(ROOT):
        relative = os.path.relpath(folder, ROOT)
        if relative != "." and relative.split("/")[0] in SKIPPED:
            dirs[:] = []
            continue
        for name in files:
            if name.endswith((".h", ".cpp", ".c", ".hpp")):
                yield os.path.normpath(os.path.join(relative, name))


def main():
    problems = []
    edges = {}
    for path in sources():
        library = library_of(path)
        if library is None:
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as handle:
            text = handle.read()
        for included in INCLUDE.findall(text):
            if not os.path.exists(os.path.join(ROOT, included)):
                continue  # a system header or one relative to the file
            target = library_of(included)
            if target is None or target == library:
                continue
            if library.startswith("apps/") or target.startswith("apps/"):
                if not (library.startswith("apps/") and target.startswith("apps/")):
                    problems.append(f"{path}: {included} (the front ends and the server share no code)")
                else:
                    edges.setdefault(library, set()).add(target)
                continue
            mine, theirs = layer_of(library), layer_of(target)
            if mine is None or theirs is None:
                problems.append(f"{path}: {included} (folder outside the known layers)")
            elif theirs > mine:
                problems.append(f"{path}: {included} ({library} sits below {target})")
            else:
                edges.setdefault(library, set()).add(target)
    problems += [f"include cycle: {' -> '.join(cycle)}" for cycle in cycles(edges)]
    for problem in problems:
        print(problem)
    return 1 if problems else 0


def cycles(edges):
    """One circle of libraries per strongly connected group, as a path."""
    found, state = [], {}

    def visit(node, stack):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                found.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt, stack)
        stack.pop()
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node, [])
    return found


if __name__ == "__main__":
    sys.exit(main())
