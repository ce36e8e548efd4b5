#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Window benchmarks, each against a baseline measured in the same run.

1. Event delivery into the real page: events per second with sliced
   delivery (one page call per slice, one in flight) against one page call
   per event.
2. Cold start to the page's first paint: the launcher's window host with its
   stored page against a minimal WebKitGTK window loading an empty page.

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
    out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120, check=True)
    for line in out.stdout.splitlines():
        if line.startswith("{"):
            return json.loads(line)
    raise RuntimeError(f"{argv[0]} printed no result: {out.stderr[-500:]}")


def cold_start_ms(argv, env):
    started = time.monotonic_ns()
    result = run_json(argv, env)
    return (result["painted_ns"] - started) / 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--events", type=int, default=200_000)
    args = parser.parse_args()
    bench = os.path.join(args.build, "bench")
    window = os.path.join(bench, "tolmo_bench_window")
    floor = os.path.join(bench, "tolmo_bench_minimal_webview")
    env = dict(os.environ)
    with tempfile.TemporaryDirectory() as home:
        env["XDG_DATA_HOME"] = os.path.join(home, "data")
        env["XDG_CACHE_HOME"] = os.path.join(home, "cache")

        # Warm the page cache once for both programs.
        cold_start_ms([window, "coldstart"], env)
        cold_start_ms([floor], env)
        launcher, minimal = [], []
        for _ in range(args.runs):  # alternate so drift hits both alike
            launcher.append(cold_start_ms([window, "coldstart"], env))
            minimal.append(cold_start_ms([floor], env))
        l, m = statistics.median(launcher), statistics.median(minimal)
        print(f"cold start to first paint (median of {args.runs}): launcher {l:.0f} ms, "
              f"minimal WebKitGTK window {m:.0f} ms, ratio {l / m:.2f} (goal <= 1.30)")

        rates = {"batched": [], "single": []}
        for _ in range(3):
            for mode in rates:
                r = run_json([window, "events", str(args.events), mode], env)
                rates[mode].append(r["events"] / (r["ms"] / 1000))
        b, s = statistics.median(rates["batched"]), statistics.median(rates["single"])
        print(f"events into the page (median of 3, {args.events} events): sliced {b:,.0f}/s, "
              f"one page call per event {s:,.0f}/s, ratio {b / s:.1f} (goal >= 100,000/s sliced)")


if __name__ == "__main__":
    main()
