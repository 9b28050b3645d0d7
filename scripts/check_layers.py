#!/usr/bin/env python3
"""Fails (exit 1) on an #include that points up or across the layers, and
on code that names a namespace of a layer it may not use.

Every C++ file outside tests/ belongs to a layer by its folder; each
#include is resolved as the compiler would find it (the including file's
folder, then the layers' include folders) and the layer of the file found
must be one the including layer may use. A header that exists under two
include folders is an error too: which one the compiler takes would depend
on the order of -I flags. Includes found nowhere (the standard library, the
host's system headers) are left to the compilers: the cross check keeps
host headers out of the firmware.

Headers reach further than their layer: the tool includes the board's
public headers, and they include the models'. So each layer's top-level
namespaces are taken from the code (a block of forward declarations only
claims nothing), and a file may name (`ns::`, `using namespace ns`, a
namespace alias) only the namespaces of its own layer and of those it may
use. Where a layer reaches the ones below only through a door (DOORS), the
door's files may name those lower namespaces in alias declarations only
(`using Cycles = engine::Cycles;`, `using engine::msToCycles;`): a lower
layer's type reaches the user only under the door's own name.

Usage: check_layers.py [SOURCE_ROOT]
"""
import os
import re
import sys

# Include folders, each with the layer its files belong to. A file's own
# layer comes from the longest folder prefix in LAYER_OF_FOLDER below.
INCLUDE_ROOTS = [
    ("chip/include", "chip"),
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
    "chip": "chip",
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
    # The chip's facts, read by both sides of the firmware: a leaf.
    "chip": set(),
    "platform_api": set(),
    "firmware": {"platform_api"},
    "kernel": {"platform_api"},
    "platform_host": {"platform_api", "kernel", "engine", "chip"},
    "platform_target": {"platform_api", "kernel", "chip"},
    "engine": set(),
    "devices": {"engine"},
    "cpu": {"engine", "chip"},
    # The board fills in the renderers' plain view of it.
    "vboard": {"platform_api", "firmware", "kernel", "platform_host", "engine", "devices", "cpu", "render_api"},
    # Pure functions of plain data: a leaf.
    "render": set(),
    "tool": {"vboard_api", "render_api"},
}

# Layers that see the ones below only through another layer's public
# headers: the door's files may name what the user may not use only in
# alias declarations.
DOORS = {"tool": "vboard_api"}

SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc", ".S", ".c")
CXX_SUFFIXES = (".cpp", ".h", ".hpp", ".cc")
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


CODE_TOKEN_RE = re.compile(
    r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
RAW_STRING_RE = re.compile(r'R"([^(\s]*)\((.*?)\)\1"', re.S)


def code_only(text):
    """The text with comments, string and character literals blanked out
    (newlines kept, so that offsets keep their line numbers)."""
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    text = RAW_STRING_RE.sub(blank, text)
    return CODE_TOKEN_RE.sub(blank, text)


NAMESPACE_OPEN_RE = re.compile(r"\bnamespace\s+([A-Za-z_]\w*)(?:\s*::\s*\w+)*\s*\{")
FORWARD_ONLY_RE = re.compile(r"^(\s*(?:class|struct)\s+\w+\s*;)*\s*$")


def top_level_namespaces(code):
    """The namespaces a file opens at file scope with more than forward
    declarations in them."""
    found = set()
    depth = 0
    i = 0
    while i < len(code):
        c = code[i]
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        elif c == "n" and depth == 0:
            m = NAMESPACE_OPEN_RE.match(code, i)
            if m and (i == 0 or not (code[i - 1].isalnum() or code[i - 1] == "_")):
                body_start = m.end()
                body_end = matching_brace(code, body_start)
                if not FORWARD_ONLY_RE.match(code[body_start:body_end]):
                    found.add(m.group(1))
                i = body_start  # the block's own braces are counted from here
                depth += 1
                continue
        i += 1
    return found


def matching_brace(code, start):
    depth = 1
    for i in range(start, len(code)):
        if code[i] == "{":
            depth += 1
        elif code[i] == "}":
            depth -= 1
            if depth == 0:
                return i
    return len(code)


def namespace_uses(code, names):
    """(offset, name) of each use of a namespace in `names`: a qualified
    name (ns::x, ::ns::x, not other::ns::x), a using-directive or an alias."""
    if not names:
        return []
    alt = "|".join(sorted(re.escape(n) for n in names))
    pattern = re.compile(
        r"(?<![\w:])(?:::\s*)?(" + alt + r")\s*::"
        r"|\busing\s+namespace\s+(?:::\s*)?(" + alt + r")\b"
        r"|\bnamespace\s+\w+\s*=\s*(?:::\s*)?(" + alt + r")\b")
    return [(m.start(), m.group(1) or m.group(2) or m.group(3)) for m in pattern.finditer(code)]


def in_alias_declaration(code, offset):
    """Whether the statement around `offset` is a using-declaration or an
    alias (`using X = ...;`, `using ns::x;`)."""
    start = max(code.rfind(";", 0, offset), code.rfind("{", 0, offset), code.rfind("}", 0, offset)) + 1
    statement = code[start:offset].lstrip()
    statement = re.sub(r"^(?:public|private|protected)\s*:\s*", "", statement)
    statement = re.sub(r"^template\s*<[^;{}]*>\s*", "", statement)
    return re.match(r"using\b(?!\s+namespace\b)", statement) is not None


def line_at(code, offset):
    return code.count("\n", 0, offset) + 1


def check(root):
    errors = []
    codes = {}
    owners = {}  # namespace -> the layers (api layers apart) that open it
    for rel in sorted(source_files(root)):
        user = layer_of(rel)
        if user is None or user == "tests" or not rel.endswith(CXX_SUFFIXES):
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            codes[rel] = code_only(f.read())
        for name in top_level_namespaces(codes[rel]):
            owners.setdefault(name, set()).add(api_layer(rel, user))
    for rel in sorted(source_files(root)):
        user = layer_of(rel)
        if user is None or user == "tests":
            continue
        errors += check_includes(root, rel, user)
        if rel in codes:
            errors += check_namespaces(rel, user, codes[rel], owners)
    return errors


def may_name(user, owner_layers):
    return any(may_use(user, o[:-4] if o.endswith("_api") else o, o) for o in owner_layers)


def check_namespaces(rel, user, code, owners):
    errors = []
    hidden = {n for n, o in owners.items() if not may_name(user, o)}
    for offset, name in namespace_uses(code, hidden):
        layers = " and ".join(sorted(owners[name]))
        through = f", only {DOORS[user]}'s names for its types" if user in DOORS else ""
        errors.append(f"{rel}:{line_at(code, offset)}: names namespace {name} ({layers}), which {user} may not use"
                      f"{through}")
    own = api_layer(rel, user)
    for door_user, door in DOORS.items():
        if own != door:
            continue
        behind = {n for n, o in owners.items() if not may_name(door_user, o)}
        for offset, name in namespace_uses(code, behind):
            if not in_alias_declaration(code, offset):
                errors.append(f"{rel}:{line_at(code, offset)}: names {name}:: outside an alias declaration; "
                              f"{door_user} sees {door} only, so give the type a name of its own there "
                              f"(using X = {name}::X;)")
    return errors


def check_includes(root, rel, user):
    errors = []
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
        print(f"layer rules: {len(errors)} include(s) or name(s) against the layering", file=sys.stderr)
        return 1
    print("layer rules: every include and every namespace named points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
