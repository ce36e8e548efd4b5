#!/usr/bin/env bash
# Page benchmarks (sign-in screen against a minimal window, a download's
# events with the game panel attached); see run.py.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/debug}
cmake --build "$build" --target tolmo_bench_page
tools/with-display.sh python3 bench/page/run.py "$build" "${@:2}"
