#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Tests of tools/check-layers.py on small trees made for each case.

    python3 tests/layers/check_layers_test.py [-v]
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "check-layers.py")

ORDER = """\
src: base | net disk | app | .
src/app: model | view
"""


def check(files, order=ORDER):
    """Runs the check over a tree of {path: [included paths]}."""
    with tempfile.TemporaryDirectory() as root:
        for path, included in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write("".join(f'#include "{name}"\n' for name in included))
                out.write("#include <vector>\n")
        layers = os.path.join(root, "layers.txt")
        with open(layers, "w", encoding="utf-8") as out:
            out.write(order)
        done = subprocess.run([sys.executable, TOOL, "--layers", layers, root],
                              capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckLayersTest(unittest.TestCase):
    def test_one_way_tree_passes_and_lists_its_arrows(self):
        code, out = check({
            "src/main.cpp": ["app/view/window.h"],
            "src/base/result.h": [],
            "src/net/client.h": ["base/result.h"],
            "src/disk/file.cpp": ["base/result.h"],
            "src/app/model/state.h": ["net/client.h", "disk/file.h"],
            "src/disk/file.h": [],
            "src/app/view/window.h": ["app/model/state.h"],
            # A header and its source are one unit; beside-the-file names resolve too.
            "src/app/view/window.cpp": ["app/view/window.h", "panel.h"],
            "src/app/view/panel.h": [],
        })
        self.assertEqual(code, 0, out)
        self.assertIn("app -> disk (1), net (1)", out)
        self.assertIn("view -> model (1)", out)
        self.assertIn("every include runs one way", out)

    def test_each_wrong_arrow_is_named(self):
        cases = [
            ("back up a layer", {"src/base/a.h": ["net/b.h"], "src/net/b.h": []},
             "src: base -> net runs back up: src/base/a.h includes src/net/b.h"),
            ("between peers", {"src/net/a.cpp": ["disk/b.h"], "src/disk/b.h": []},
             "src: net -> disk joins two peers"),
            ("back up inside a folder", {"src/app/model/a.h": ["app/view/b.h"],
                                         "src/app/view/b.h": []},
             "src/app: model -> view runs back up"),
            ("into the files on top", {"src/app/model/a.h": ["main.h"], "src/main.h": []},
             "src: app -> . runs back up"),
            ("a folder with no place", {"src/extra/a.h": []},
             "src: 'extra' has no place in the order"),
            ("subfolders without an order", {"src/base/inner/a.h": []},
             "src/base: has subfolders but no order"),
            ("a round of two units", {"src/base/a.h": [], "src/base/a.cpp": ["base/b.h"],
                                      "src/base/b.cpp": ["base/a.h"], "src/base/b.h": []},
             "src/base: round of units {a, b}: a -> b (a.cpp) -> a (b.cpp)"),
            ("a round of three units", {"src/base/a.h": ["base/b.h"], "src/base/b.cpp": ["c.h"],
                                        "src/base/b.h": [], "src/base/c.h": ["base/a.h"]},
             "src/base: round of units {a, b, c}: a -> b (a.h) -> c (b.cpp) -> a (c.h)"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                code, out = check(files)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
