#!/usr/bin/env python3
"""Fails (exit 1) on an #include that points up or across the layers.

Every C++ file outside tests/ belongs to a layer by its folder; each
#include is resolved as the compiler would find it (the including file's
folder, then the layers' include folders) and the layer of the file found
must be one the including layer may use. A header that exists under two
include folders is an error too: which one the compiler takes would depend
on the order of -I flags. Includes found nowhere (the standard library, the
host's system headers) are left to the compilers: the cross check keeps
host headers out of the firmware.

Usage: check_layers.py [SOURCE_ROOT]
"""
import os
import re
import sys

# Include folders, each with the layer its files belong to. A file's own
# layer comes from the longest folder prefix in LAYER_OF_FOLDER below.
INCLUDE_ROOTS = [
    ("platform/include", "platform_api"),
    ("firmware", "firmware"),
    ("platform/kernel", "kernel"),
    ("platform/port/host/include", "platform_host"),
    ("platform/mcu/host/include", "platform_host"),
    ("platform/mcu/stm32f1/include", "platform_target"),
    ("engine/include", "engine"),
    ("devices/include", "devices"),
    ("cpu/include", "cpu"),
    ("cpu", "cpu"),
    ("vboard/include", "vboard"),
    ("render/include", "render"),
    ("tools/gpsclock-sim", "tool"),
]

LAYER_OF_FOLDER = {
    "firmware": "firmware",
    "platform/include": "platform_api",
    "platform/kernel": "kernel",
    "platform/port/host": "platform_host",
    "platform/mcu/host": "platform_host",
    "platform/port/cortex_m3": "platform_target",
    "platform/mcu/stm32f1": "platform_target",
    "engine": "engine",
    "devices": "devices",
    "cpu": "cpu",
    "vboard": "vboard",
    "render": "render",
    "tools/gpsclock-sim": "tool",
    "tests": "tests",
}

# What each layer may include, besides itself. "vboard_api" and
# "render_api" are the public headers (include/ folders) of those layers.
ALLOWED = {
    "platform_api": set(),
    "firmware": {"platform_api"},
    "kernel": {"platform_api"},
    "platform_host": {"platform_api", "kernel", "engine"},
    "platform_target": {"platform_api", "kernel"},
    "engine": set(),
    "devices": {"engine"},
    "cpu": {"engine"},
    # The board fills in the renderers' plain view of it.
    "vboard": {"platform_api", "firmware", "kernel", "platform_host", "engine", "devices", "cpu", "render_api"},
    # Pure functions of plain data: a leaf.
    "render": set(),
    "tool": {"vboard_api", "render_api"},
}

SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc", ".S", ".c")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(rel):
    best = None
    for folder, layer in LAYER_OF_FOLDER.items():
        if rel == folder or rel.startswith(folder + "/"):
            if best is None or len(folder) > len(best[0]):
                best = (folder, layer)
    return best[1] if best else None


def api_layer(rel, layer):
    """vboard and render files under include/ count as their public API."""
    if layer in ("vboard", "render") and rel.startswith(layer + "/include/"):
        return layer + "_api"
    return layer


def may_use(user, used_layer, used_api):
    if user == used_layer:
        return True
    allowed = ALLOWED[user]
    return used_layer in allowed or used_api in allowed


def resolve(root, including_rel, name, quoted):
    """The files `name` may resolve to, as paths relative to root."""
    if quoted:
        local = os.path.normpath(os.path.join(os.path.dirname(including_rel), name))
        if os.path.isfile(os.path.join(root, local)):
            return [local]
    found = []
    for folder, _ in INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(folder, name))
        if os.path.isfile(os.path.join(root, candidate)) and candidate not in found:
            found.append(candidate)
    return found


def source_files(root):
    for top, dirs, files in os.walk(root):
        rel_top = os.path.relpath(top, root)
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
        for f in files:
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel_top, f))


def check(root):
    errors = []
    for rel in sorted(source_files(root)):
        user = layer_of(rel)
        if user is None or user == "tests":
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            quoted, name = m.group(1) == '"', m.group(2)
            close = '"' if quoted else ">"
            where = f"{rel}:{number}: #include {m.group(1)}{name}{close}"
            targets = resolve(root, rel, name, quoted)
            if quoted and not targets and not rel.startswith("tests/"):
                tests_hit = [t for t in tests_paths(root) if t.endswith("/" + name)]
                if tests_hit:
                    errors.append(f"{where}: reaches into tests/ ({tests_hit[0]})")
                continue
            if len(targets) > 1:
                errors.append(f"{where}: ambiguous, found as {' and '.join(targets)}")
                continue
            if not targets:
                continue
            target = targets[0]
            used = layer_of(target)
            if used == "tests":
                errors.append(f"{where}: reaches into tests/")
                continue
            if used is None:
                continue
            used_api = api_layer(target, used)
            if not may_use(user, used, used_api):
                errors.append(f"{where}: {user} may not use {used_api} ({target})")
    return errors


_tests_paths = None


def tests_paths(root):
    global _tests_paths
    if _tests_paths is None:
        _tests_paths = [p for p in source_files(os.path.join(root, "tests"))]
        _tests_paths = ["tests/" + p for p in _tests_paths]
    return _tests_paths


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    errors = check(root)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f"layer rules: {len(errors)} include(s) against the layering", file=sys.stderr)
        return 1
    print("layer rules: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
