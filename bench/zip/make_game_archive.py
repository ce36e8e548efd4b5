#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the extraction benchmark's game-like archive: 24,000 small
text-like files (scripts, configs, localisation; 1 KB to 64 KB, most near
the small end) and 30 large assets of about 33 MB each, half random bytes
and half text in 64 KiB runs; about 1.1 GB unpacked. The tree is written to
a scratch folder beside OUT and packed by Info-ZIP `zip -6`, as a packer's
build machine would. Deterministic.

    make_game_archive.py OUT.zip
"""

import math
import os
import random
import shutil
import subprocess
import sys

SMALL_FILES = 24_000
ASSETS = 30
ASSET_BYTES = 33_000_000
RUN = 64 * 1024


def main():
    out = os.path.abspath(sys.argv[1])
    scratch = out + ".tree"
    shutil.rmtree(scratch, ignore_errors=True)
    rng = random.Random(20261216)
    words = [w.encode() for w in (
        "quest item npc dialogue spawn zone loot armor weapon skill cooldown damage heal "
        "buff debuff guild party raid vendor price level experience title icon sound "
        "music texture mesh anim shader light shadow trigger event script local "
        "function return end if then else for while true false nil table string").split()]
    # A long text with numbers and punctuation mixed in compresses about as
    # well as real scripts and configuration files (about 3:1 at level 6).
    pieces = []
    for _ in range(600_000):
        r = rng.random()
        if r < 0.15:
            pieces.append(b"%d" % rng.randrange(100_000))
        elif r < 0.2:
            pieces.append(rng.choice([b"=", b"(", b")", b",", b";", b"{", b"}", b"\n", b"\n  "]))
        else:
            pieces.append(rng.choice(words))
    text = b" ".join(pieces)

    root = os.path.join(scratch, "Tolmo.app", "Contents", "Resources")
    for i in range(SMALL_FILES):
        size = int(min(64_000, 1_000 * math.exp(rng.expovariate(1.1))))
        start = rng.randrange(len(text) - size)
        folder = os.path.join(root, "data", "d%02d" % (i % 60), "s%03d" % (i % 480))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%05d.%s" % (i, rng.choice(["lua", "xml", "cfg", "txt"]))), "wb") as f:
            f.write(text[start:start + size])
    assets = os.path.join(root, "assets")
    os.makedirs(assets, exist_ok=True)
    for i in range(ASSETS):
        with open(os.path.join(assets, "pack%02d.dat" % i), "wb") as f:
            written = 0
            while written < ASSET_BYTES:
                if (written // RUN) % 2 == 0:
                    block = rng.randbytes(RUN)
                else:
                    start = rng.randrange(len(text) - RUN)
                    block = text[start:start + RUN]
                f.write(block)
                written += len(block)

    if os.path.exists(out):
        os.unlink(out)
    subprocess.run(["zip", "-6", "-r", "-q", out, "Tolmo.app"], cwd=scratch, check=True)
    shutil.rmtree(scratch)
    print("%d small files and %d assets" % (SMALL_FILES, ASSETS))


if __name__ == "__main__":
    main()
