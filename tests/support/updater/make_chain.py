#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a content host tree with a base and three patches into DIR.

    make_chain.py DIR [FILES [FILE_SIZE]]

Base 1.0 holds Tolmo.app and FILES data files of FILE_SIZE pseudo-random
bytes each (fixed seed, so every run writes the same archives); 1.1 rewrites
a third of them, 1.2 drops the folder data/d2 and rewrites a fifth, 1.3 adds
new files and a new executable. Latest 1.3, current base 1.0.
"""

import json
import os
import random
import sys
import zipfile


def main():
    root = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 8192
    rng = random.Random(7)
    mac = os.path.join(root, "mac")
    os.makedirs(mac, exist_ok=True)

    files = {
        "Tolmo.app/Contents/MacOS/Tolmo": b"#!/bin/sh\necho 1.0\n",
        "Tolmo.app/Contents/Info.plist": b"<plist/>\n",
    }
    for i in range(count):
        files[f"data/d{i % 10}/f{i}.bin"] = rng.randbytes(size)

    def write(name, changed):
        manifest = "".join(f"{path}\n" for path in sorted(files)).encode()
        with zipfile.ZipFile(os.path.join(mac, name), "w", zipfile.ZIP_DEFLATED) as archive:
            for path in changed:
                archive.writestr(path, files[path])
            archive.writestr("manifest.txt", manifest)

    write("1.0.base.zip", sorted(files))

    changed = [p for i, p in enumerate(sorted(files)) if i % 3 == 0]
    for path in changed:
        files[path] = rng.randbytes(size)
    write("1.1.patch.zip", changed)

    for path in [p for p in files if p.startswith("data/d2/")]:
        del files[path]
    changed = [p for i, p in enumerate(sorted(files)) if i % 5 == 0]
    for path in changed:
        files[path] = rng.randbytes(size)
    write("1.2.patch.zip", changed)

    changed = ["Tolmo.app/Contents/MacOS/Tolmo"]
    files[changed[0]] = b"#!/bin/sh\necho 1.3\n"
    for i in range(count // 6):
        files[f"data/new/n{i}.bin"] = rng.randbytes(size)
        changed.append(f"data/new/n{i}.bin")
    write("1.3.patch.zip", changed)

    catalogue = {"latestVersion": "1.3", "currentBase": "1.0", "versions": [
        {"version": "1.0", "type": "base"},
        {"version": "1.1", "type": "patch", "previousVersion": "1.0"},
        {"version": "1.2", "type": "patch", "previousVersion": "1.1"},
        {"version": "1.3", "type": "patch", "previousVersion": "1.2"},
    ]}
    with open(os.path.join(root, "version-history.json"), "w", encoding="utf-8") as target:
        json.dump(catalogue, target)


if __name__ == "__main__":
    main()
