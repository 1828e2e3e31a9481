#!/usr/bin/env python3
"""The module check on a small tree of its own: a clean tree passes, and each
kind of breach is found at its line."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")

CLEAN = {
    "cmake/module_layers.txt": "low\nmid\nhigh\n",
    "low/CMakeLists.txt": "vy_add_library(lowlib SOURCES src/a.cpp)\n",
    "low/include/low/a.h": "#pragma once\n",
    "low/src/a.cpp": '#include "low/a.h"\n',
    "mid/CMakeLists.txt": "vy_add_library(midlib SOURCES src/b.cpp PUBLIC_LIBS lowlib)\n"
                          "target_include_directories(midlib PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)\n",
    "mid/include/mid/b.h": "#pragma once\n#include <low/a.h>\n",
    "mid/src/b.cpp": '#include "mid/b.h"\n#include "b_internal.h"\n',
    "mid/src/b_internal.h": "#pragma once\n",
    "high/CMakeLists.txt": "vy_add_gtest(high_test SOURCES t.cpp LIBS midlib lowlib)\n",
    "high/t.cpp": "#include <mid/b.h>\n#include <vector>\n",
}

# (file, text added to it, what the report must say)
BREACHES = [
    ("mid/CMakeLists.txt", "target_include_directories(midlib PRIVATE ${CMAKE_SOURCE_DIR}/low/include)\n",
     "mid/CMakeLists.txt:3: target_include_directories names ${CMAKE_SOURCE_DIR}/low/include"),
    ("high/CMakeLists.txt", "target_include_directories(high_test PRIVATE ../mid/src)\n",
     "high/CMakeLists.txt:2: target_include_directories names ../mid/src"),
    ("low/CMakeLists.txt", "vy_add_gtest(low_test SOURCES ${CMAKE_SOURCE_DIR}/mid/src/b.cpp)\n",
     "low/CMakeLists.txt:2: vy_add_gtest names ${CMAKE_SOURCE_DIR}/mid/src/b.cpp"),
    ("low/src/a.cpp", "#include <mid/b.h>\n", "low/src/a.cpp:2: includes mid/b.h of mid, a higher layer than low"),
    ("low/CMakeLists.txt", "target_link_libraries(lowlib PRIVATE midlib)\n",
     "low/CMakeLists.txt:2: links midlib of mid, a higher layer than low"),
]


def write(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def check(root):
    r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return r.returncode, r.stdout


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="layers-") as root:
        write(root, CLEAN)
        code, out = check(root)
        if code != 0:
            failures.append("the clean tree was refused:\n" + out)
    for rel, added, said in BREACHES:
        with tempfile.TemporaryDirectory(prefix="layers-") as root:
            files = dict(CLEAN)
            files[rel] = files[rel] + added
            write(root, files)
            code, out = check(root)
            if code == 0 or said not in out:
                failures.append(f"not found: {said}\n(exit {code})\n{out}")
    for f in failures:
        print(f)
    print(f"{len(BREACHES) + 1 - len(failures)} of {len(BREACHES) + 1} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
