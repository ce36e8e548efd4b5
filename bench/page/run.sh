#!/usr/bin/env bash
# Page benchmarks in the real window (sign-in screen against a minimal
# window, a download's events, a real install against a headless one, news
# from a hostile service); see run.py.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/debug}
cmake --build "$build" --target tolmo_bench_page tolmo_invoke
tools/with-display.sh python3 bench/page/run.py "$build" "${@:2}"
