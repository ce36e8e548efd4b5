#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The application bundle the build makes: its tree, its Info.plist read back
with plistlib, and every icon decoded at its size (ImageMagick's identify;
the icon family unpacked with icns2png).

    bundle_test.py BUNDLE_DIR APP_JSON
"""

import json
import plistlib
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

BUNDLE = Path()
CONFIG = {}

ICONS = ["32x32.png", "128x128.png", "128x128@2x.png", "icon.icns", "icon.ico"]


def decoded_sizes(image):
    """The size of every picture in an image file, as ImageMagick decodes it."""
    out = subprocess.run(["identify", "-format", "%wx%h\n", str(image)],
                         check=True, capture_output=True, text=True).stdout
    return out.split()


class BundleTest(unittest.TestCase):
    def test_tree_is_exactly_the_bundle(self):
        files = sorted(str(p.relative_to(BUNDLE)) for p in BUNDLE.rglob("*") if not p.is_dir())
        expected = sorted(["Contents/Info.plist", "Contents/MacOS/Launcher"] +
                          [f"Contents/Resources/icons/{name}" for name in ICONS])
        self.assertEqual(files, expected)
        self.assertEqual(CONFIG["bundleIcons"], [f"icons/{name}" for name in ICONS])

    def test_info_plist(self):
        with open(BUNDLE / "Contents/Info.plist", "rb") as source:
            plist = plistlib.load(source)
        expected = {
            "CFBundleName": "Tolmo Launcher",
            "CFBundleDisplayName": "Tolmo Launcher",
            "CFBundleIdentifier": "com.tolmo.launcher",
            "CFBundleExecutable": "Launcher",
            "CFBundleShortVersionString": CONFIG["version"],
            "CFBundleVersion": CONFIG["version"],
            "LSMinimumSystemVersion": "10.13",
            "CFBundleIconFile": "icons/icon.icns",
            "LSApplicationCategoryType": "public.app-category.games",
            "CFBundlePackageType": "APPL",
            "CFBundleInfoDictionaryVersion": "6.0",
        }
        self.assertEqual({key: plist.get(key) for key in expected}, expected)
        self.assertTrue((BUNDLE / "Contents/Resources" / plist["CFBundleIconFile"]).is_file())
        self.assertTrue((BUNDLE / "Contents/MacOS" / plist["CFBundleExecutable"]).is_file())

    def test_icons_decode_at_their_sizes(self):
        icons = BUNDLE / "Contents/Resources/icons"
        cases = [
            ("32x32.png", ["32x32"]),
            ("128x128.png", ["128x128"]),
            ("128x128@2x.png", ["256x256"]),
            ("icon.ico", ["16x16", "32x32", "48x48", "256x256"]),
        ]
        for name, sizes in cases:
            with self.subTest(icon=name):
                self.assertEqual(decoded_sizes(icons / name), sizes)
        with tempfile.TemporaryDirectory() as unpacked:
            subprocess.run(["icns2png", "-x", "-o", unpacked, str(icons / "icon.icns")],
                           check=True, capture_output=True)
            sizes = sorted((size for png in Path(unpacked).glob("*.png")
                            for size in decoded_sizes(png)), key=lambda s: int(s.split("x")[0]))
        self.assertEqual(sizes, ["16x16", "32x32", "48x48", "128x128", "256x256", "512x512"])


if __name__ == "__main__":
    BUNDLE = Path(sys.argv[1])
    CONFIG = json.loads(Path(sys.argv[2]).read_text(encoding="utf-8"))
    unittest.main(argv=sys.argv[:1], verbosity=2)
