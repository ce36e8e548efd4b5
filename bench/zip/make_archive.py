#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the extraction benchmark's archive: about 1 GiB in about 10,000
files, all Deflate (level 6). 60 % of the files are incompressible (random
bytes, 50 KB to 7 MB, most near the small end), 40 % compressible (word text,
1 KB to 1 MB), spread over a game-like folder tree. Deterministic.

    make_archive.py OUT.zip
"""

import math
import random
import sys
import zipfile

FILES = 10_000
INCOMPRESSIBLE_SHARE = 0.6
TARGET_BYTES = 1 << 30


def skewed_size(rng, low, high, rate):
    # low * e^X with X exponential, capped: many small files, a long tail.
    return int(min(high, low * math.exp(rng.expovariate(rate))))


def main():
    rng = random.Random(20240601)
    words = [w.encode() for w in
             "tolmo launcher game patch archive entry texture sound level map shader model "
             "version install window player server client asset bundle frame".split()]
    text = b" ".join(rng.choice(words) for _ in range(400_000)) + b"\n"  # about 2.8 MB

    plan = []
    for i in range(FILES):
        if rng.random() < INCOMPRESSIBLE_SHARE:
            plan.append(("noise", skewed_size(rng, 50_000, 7_000_000, 1.45)))
        else:
            plan.append(("text", skewed_size(rng, 1_000, 1_000_000, 1.6)))
    scale = TARGET_BYTES / sum(size for _, size in plan)
    with zipfile.ZipFile(sys.argv[1], "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        total = 0
        for i, (kind, size) in enumerate(plan):
            size = max(1, int(size * scale))
            folder = "Tolmo.app/Contents/Resources/%s/%02d" % (kind, i % 37)
            if kind == "noise":
                data = rng.randbytes(size)
            else:
                start = rng.randrange(len(text))
                data = (text[start:] + text)[:size] if size < len(text) else text * (size // len(text) + 1)
                data = data[:size]
            z.writestr("%s/file%05d.%s" % (folder, i, "bin" if kind == "noise" else "txt"), data)
            total += size
    print("%d files, %.1f MiB" % (FILES, total / (1 << 20)))


if __name__ == "__main__":
    main()
