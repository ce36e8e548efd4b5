#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the move benchmark's installed game into DIR: 23,970 text-like
scripts (most a few kB, none above 64 kB), 30 assets of 28 MB of random
bytes and a 2 MB executable, with the manifest, version, marker and an
install record of every file's size and CRC-32 as a download leaves them,
plus a save file and a link of the player's. About 1 GB. Deterministic.

    make_move_game.py DIR [SCALE]

SCALE (default 1) divides the number of scripts and assets, for a smaller
game of the same kind.
"""
import json, os, random, sys, zlib
root = sys.argv[1]
scale = int(sys.argv[2]) if len(sys.argv) > 2 else 1
rng = random.Random(20270104)
files = []
def write(path, data, mode=0o644):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)
    os.chmod(full, mode)
    files.append([path, len(data), zlib.crc32(data), 0, len(files), 0, 0, len(data), 0, 0])
text = b" ".join(rng.choice(b"quest npc zone loot armor skill guild raid level".split()) for _ in range(40000))
for n in range(23_970 // scale):
    size = min(65536, int(rng.paretovariate(1.2) * 1500))
    start = rng.randrange(0, len(text) - size)
    write("Tolmo.app/Contents/Resources/scripts/d%02d/s%03d/f%05d.lua" % (n % 40, n % 400, n), text[start:start + size])
for n in range(max(1, 30 // scale)):
    write("Tolmo.app/Contents/Resources/assets/a%02d.pak" % n, rng.randbytes(28_000_000))
write("Tolmo.app/Contents/MacOS/Tolmo", rng.randbytes(2_000_000), 0o755)
write("manifest.txt", "".join(f[0] + "\n" for f in files).encode())
files.sort()
with open(os.path.join(root, ".tolmo-record"), "w") as f:
    json.dump({"format": 1, "complete": True, "archives": [{"version": "1.0", "kind": "base"}],
               "files": files}, f)
with open(os.path.join(root, "version.txt"), "w") as f:
    f.write("1.0")
with open(os.path.join(root, ".tolmo-install"), "w") as f:
    f.write("This folder holds a Tolmo installation managed by the Tolmo launcher.\n")
os.makedirs(os.path.join(root, "saves"))
with open(os.path.join(root, "saves", "slot1.sav"), "wb") as f:
    f.write(rng.randbytes(50_000))
os.symlink("Tolmo.app", os.path.join(root, "current"))
