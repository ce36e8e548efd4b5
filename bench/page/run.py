#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Page benchmarks, each against a baseline measured in the same run.

1. The sign-in screen: time from start to an interactive sign-in screen, and
   the memory (PSS of the window's process and its web processes) once it
   is drawn, against the smallest WebKitGTK window's first paint and memory.
2. A download's progress events (N chunks, then "done") with the game panel
   attached: the wall time of the run against the same run with nothing
   listening and with a listener that does nothing, and the longest gap
   between two frames of the page.

Usage: run.py BUILD_DIR [--runs N] [--events N]  (needs a display: see run.sh)
"""
import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time


def run_json(argv, env):
    out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=300, check=True)
    for line in out.stdout.splitlines():
        if line.startswith("{"):
            return json.loads(line)
    raise RuntimeError(f"{argv[0]} printed no result: {out.stderr[-500:]}")


def drawn(argv, env):
    started = time.monotonic_ns()
    result = run_json(argv, env)
    return (result["interactive_ns"] - started) / 1e6, result["pss_kb"] / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--events", type=int, default=100_000)
    args = parser.parse_args()
    bench = os.path.join(args.build, "bench", "tolmo_bench_page")
    env = dict(os.environ)
    with tempfile.TemporaryDirectory() as home:
        env["XDG_DATA_HOME"] = os.path.join(home, "data")
        env["XDG_CACHE_HOME"] = os.path.join(home, "cache")

        drawn([bench, "minimal"], env)  # warm the page cache once for both
        drawn([bench, "signin"], env)
        page, floor = [], []
        for _ in range(args.runs):  # alternate so drift hits both alike
            page.append(drawn([bench, "signin"], env))
            floor.append(drawn([bench, "minimal"], env))
        pt, ft = (statistics.median(r[0] for r in runs) for runs in (page, floor))
        pm, fm = (statistics.median(r[1] for r in runs) for runs in (page, floor))
        print(f"start to interactive sign-in screen (median of {args.runs}): {pt:.0f} ms, "
              f"minimal window's first paint {ft:.0f} ms, ratio {pt / ft:.2f} (goal <= 1.30)")
        print(f"memory once drawn (PSS, median of {args.runs}): sign-in screen {pm:.1f} MiB, "
              f"minimal window {fm:.1f} MiB, ratio {pm / fm:.2f} (goal <= 1.15)")

        runs = {"listener": [], "bare": [], "none": []}
        for _ in range(3):
            for mode in runs:
                runs[mode].append(run_json([bench, "download", str(args.events), mode], env))
        ms = {mode: statistics.median(r["ms"] for r in rs) for mode, rs in runs.items()}
        gap = {mode: max(r["max_gap_ms"] for r in rs) for mode, rs in runs.items()}
        print(f"{args.events:,} progress events (median of 3): game panel {ms['listener']:.0f} ms, "
              f"no listener {ms['none']:.0f} ms, ratio {ms['listener'] / ms['none']:.2f} "
              f"(goal <= 1.10)")
        print(f"  the panel against a listener that does nothing ({ms['bare']:.0f} ms): "
              f"ratio {ms['listener'] / ms['bare']:.2f}")
        print(f"  longest gap between frames: game panel {gap['listener']:.0f} ms (goal < 50), "
              f"listener that does nothing {gap['bare']:.0f} ms, no listener {gap['none']:.0f} ms")


if __name__ == "__main__":
    main()
