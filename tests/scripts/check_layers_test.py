#!/usr/bin/env python3
"""scripts/check-layers against small trees made for each case.

Each case starts from a tree that passes (base <- platform <- http, release
beside http, an app on http) and changes a few files; the checker must print
exactly the expected lines and exit with the expected status.

Usage: check_layers_test.py CHECK_LAYERS
"""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = None  # set from the command line

PASSING_TREE = {
    "src/base/CMakeLists.txt": "vira_package(base DEPS fmt::fmt)\n",
    "src/base/error.h": "#pragma once\n#include <string>\n",
    "src/platform/CMakeLists.txt": "vira_package(platform DEPS vira::base)\n",
    "src/platform/fd.h": '#pragma once\n#include "base/error.h"\n',
    "src/platform/fd_posix.cpp": '#include "platform/fd.h"\n#include <unistd.h>\n#include <sys/stat.h>\n',
    # A comment naming a package declares nothing.
    "src/http/CMakeLists.txt": ("# vira::release is not ours to use\n"
                                "vira_package(http DEPS vira::base\n  vira::platform Boost::headers)\n"),
    "src/http/server.h": '#pragma once\n#include "platform/fd.h"\n#include <boost/beast/http.hpp>\n',
    "src/http/server.cpp": '#include "http/server.h"\n#include "io.h"\n#include "base/error.h"\n',
    "src/http/io.h": "#pragma once\n",  # the package's own, not the Windows header
    "src/release/CMakeLists.txt": "vira_package(release DEPS vira::base vira::platform)\n",
    "src/release/service.h": '#pragma once\n#include "platform/fd.h"\n',
    "app/vira/CMakeLists.txt": "add_executable(vira main.cpp)\ntarget_link_libraries(vira PRIVATE vira::http)\n",
    "app/vira/main.cpp": '#include "http/server.h"\n',
}


def run(changes, *flags):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for rel, text in {**PASSING_TREE, **changes}.items():
            if text is None:
                continue
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, CHECK, *flags, str(root)], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()


class CheckLayersTest(unittest.TestCase):
    def test_offences(self):
        cases = [
            ("an include of an undeclared package",
             {"src/http/server.cpp": '#include "http/server.h"\n\n#include "release/service.h"\n'},
             ['src/http/server.cpp:3: #include "release/service.h": package http does not declare '
              "vira::release in src/http/CMakeLists.txt"]),
            ("a package reached only through another's DEPS",
             {"app/vira/main.cpp": '#include "http/server.h"\n#include "platform/fd.h"\n'},
             ['app/vira/main.cpp:2: #include "platform/fd.h": package app does not declare '
              "vira::platform in app/vira/CMakeLists.txt"]),
            ("a cycle of DEPS",
             {"src/platform/CMakeLists.txt": "vira_package(platform DEPS vira::base vira::http)\n"},
             ["src/http/CMakeLists.txt: DEPS form a cycle: http -> platform -> http"]),
            ("DEPS naming no package",
             {"src/release/CMakeLists.txt": "vira_package(release DEPS vira::base vira::platform vira::databse)\n"},
             ["src/release/CMakeLists.txt: DEPS names vira::databse, which is no package of src/"]),
            ("a folder of src/ without its vira_package",
             {"src/extra/extra.cpp": '#include "base/error.h"\n'},
             ["src/extra/: no vira_package(extra DEPS ...) in src/extra/CMakeLists.txt"]),
            ("a vira_package named after another folder",
             {"src/release/CMakeLists.txt": "vira_package(releases DEPS vira::base)\n"},
             ["src/release/: no vira_package(release DEPS ...) in src/release/CMakeLists.txt"]),
            ("an operating-system header outside platform",
             {"src/http/server.cpp": '#include "http/server.h"\n#include <sys/socket.h>\n#include <Windows.h>\n'},
             ["src/http/server.cpp:2: includes operating-system header <sys/socket.h> outside src/platform/",
              "src/http/server.cpp:3: includes operating-system header <Windows.h> outside src/platform/"]),
            ("an include by relative path",
             {"src/release/service.h": '#pragma once\n#include "../platform/fd.h"\n'},
             ['src/release/service.h:2: include "../platform/fd.h" by relative path; write "pkg/file.h"']),
        ]
        for name, changes, lines in cases:
            with self.subTest(name):
                code, out = run(changes)
                self.assertEqual(out, lines)
                self.assertEqual(code, 1)

    def test_passing_tree(self):
        code, out = run({})
        self.assertEqual(code, 0, out)
        self.assertEqual(out, ["check-layers: 8 files, 5 packages on 4 floors, every include declared in DEPS"])

    def test_floors(self):
        code, out = run({}, "--floors")
        self.assertEqual(code, 0, out)
        self.assertEqual([line.split() for line in out],
                         [["0", "base"], ["1", "platform", "base"], ["2", "http", "base", "platform"],
                          ["2", "release", "base", "platform"], ["3", "app", "http"]])


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
