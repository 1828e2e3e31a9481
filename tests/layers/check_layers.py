#!/usr/bin/env python3
"""Holds the tree's module rules.

1. No CMake file reaches into another module's folder by path (include
   folders or sources): modules get each other's headers by linking a target.
2. No #include and no link runs from a module to one in a higher layer
   (cmake/module_layers.txt lists the layers from the lowest up).

Usage: check_layers.py SOURCE_DIR    (exit 0 when the tree keeps both rules)
"""
import os
import re
import sys

SKIP_DIRS = {".git", ".ci"}
CODE_EXT = (".h", ".hpp", ".c", ".cc", ".cpp")
PATH_COMMANDS = ("target_include_directories", "include_directories", "target_sources",
                 "add_library", "add_executable", "vy_add_library", "vy_add_gtest", "vy_add_tool")


def load_layers(root):
    layers = []
    with open(os.path.join(root, "cmake", "module_layers.txt")) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                layers.append(line)
    return layers


def module_of(rel, layers):
    """The layer entry that holds the tree-relative path `rel` (None outside every module)."""
    best = None
    for m in layers:
        if rel == m or rel.startswith(m + "/"):
            if best is None or len(m) > len(best):
                best = m
    return best


def walk(root):
    for d, dirs, files in os.walk(root):
        rel = os.path.relpath(d, root)
        dirs[:] = sorted(x for x in dirs
                         if x not in SKIP_DIRS and not x.startswith("build")
                         and not os.path.exists(os.path.join(d, x, "CMakeCache.txt")))
        for f in sorted(files):
            yield os.path.normpath(os.path.join(rel, f))


def cmake_commands(text):
    """(name, argument text, line) of every command call in a CMake file."""
    text = re.sub(r"#[^\n]*", "", text)
    for m in re.finditer(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\(", text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        yield m.group(1).lower(), text[m.end():i - 1], text.count("\n", 0, m.start()) + 1


def check_cmake(root, rel, layers, problems):
    here = os.path.dirname(rel)
    own = module_of(here, layers)
    with open(os.path.join(root, rel)) as f:
        text = f.read()
    for name, args, line in cmake_commands(text):
        if name not in PATH_COMMANDS:
            continue
        for tok in re.findall(r'"[^"]*"|[^\s"]+', args):
            tok = tok.strip('"')
            if "${CMAKE_SOURCE_DIR}" in tok or "${PROJECT_SOURCE_DIR}" in tok:
                p = re.sub(r"\$\{(CMAKE|PROJECT)_SOURCE_DIR\}/?", "", tok)
            elif "${CMAKE_CURRENT_SOURCE_DIR}" in tok:
                p = os.path.join(here, tok.replace("${CMAKE_CURRENT_SOURCE_DIR}", "").lstrip("/"))
            elif tok.startswith("../"):
                p = os.path.join(here, tok)
            else:
                continue
            p = os.path.normpath(p)
            target = module_of(p, layers)
            if target != own:
                problems.append(f"{rel}:{line}: {name} names {tok}, a path of module "
                                f"{target or '(none)'}; link that module's target instead")


TARGET_COMMANDS = ("add_library", "add_executable", "vy_add_library", "vy_add_gtest", "vy_add_tool")
LINK_COMMANDS = ("target_link_libraries", "vy_add_library", "vy_add_gtest", "vy_add_tool")


def cmake_files(files):
    return [f for f in files if os.path.basename(f) == "CMakeLists.txt" or f.endswith(".cmake")]


def target_index(root, files, layers):
    """Target name -> the module whose CMake file defines it."""
    index = {}
    for rel in cmake_files(files):
        mod = module_of(os.path.dirname(rel), layers)
        with open(os.path.join(root, rel)) as f:
            for name, args, _ in cmake_commands(f.read()):
                words = args.split()
                if name in TARGET_COMMANDS and words and "$" not in words[0]:
                    index[words[0]] = mod
    return index


def check_links(root, rel, layers, targets, problems):
    own = module_of(os.path.dirname(rel), layers)
    if own is None:
        return
    rank = {m: i for i, m in enumerate(layers)}
    with open(os.path.join(root, rel)) as f:
        text = f.read()
    for name, args, line in cmake_commands(text):
        if name not in LINK_COMMANDS:
            continue
        words = args.split()
        if name == "target_link_libraries":
            libs = words[1:]
        else:  # the vy_ helpers name their libraries after LIBS / PUBLIC_LIBS / PRIVATE_LIBS
            libs, taking = [], False
            for w in words[1:]:
                if w in ("LIBS", "PUBLIC_LIBS", "PRIVATE_LIBS"):
                    taking = True
                elif w.isupper():
                    taking = False
                elif taking:
                    libs.append(w)
        for lib in libs:
            mod = targets.get(lib)
            if mod is not None and mod in rank and own in rank and rank[mod] > rank[own]:
                problems.append(f"{rel}:{line}: links {lib} of {mod}, a higher layer than {own}")


def header_index(root, files, layers):
    """Header path as included -> modules that provide it."""
    index = {}
    for rel in files:
        if not rel.endswith((".h", ".hpp")):
            continue
        parts = rel.split("/")
        mod = module_of(rel, layers)
        if mod is None:
            continue
        # <ns/file.h> from an include folder, and "file.h" from its own folder.
        if "include" in parts:
            k = len(parts) - 1 - parts[::-1].index("include")
            index.setdefault("/".join(parts[k + 1:]), set()).add(mod)
        index.setdefault(parts[-1], set()).add(mod)
    return index


def check_includes(root, rel, layers, index, problems):
    own = module_of(rel, layers)
    if own is None:
        return
    rank = {m: i for i, m in enumerate(layers)}
    with open(os.path.join(root, rel), errors="replace") as f:
        for n, line in enumerate(f, 1):
            m = re.match(r'\s*#\s*include\s*[<"]([^>"]+)[>"]', line)
            if not m:
                continue
            inc = m.group(1)
            providers = index.get(inc)
            if not providers or own in providers:
                continue
            higher = [p for p in providers if rank[p] > rank[own]]
            if higher and len(higher) == len(providers):
                problems.append(f"{rel}:{n}: includes {inc} of {', '.join(sorted(higher))}, "
                                f"a higher layer than {own}")


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    layers = load_layers(root)
    files = list(walk(root))
    problems = []
    targets = target_index(root, files, layers)
    for rel in cmake_files(files):
        check_cmake(root, rel, layers, problems)
        check_links(root, rel, layers, targets, problems)
    index = header_index(root, files, layers)
    for rel in files:
        if rel.endswith(CODE_EXT):
            check_includes(root, rel, layers, index, problems)
    for p in problems:
        print(p)
    print(f"{len(problems)} problem(s) in {len(files)} files")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
