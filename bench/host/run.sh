#!/usr/bin/env bash
# Window benchmarks (cold start, event delivery); see run.py.
set -euo pipefail
cd "$(dirname "$0")/../.."
default=build/debug  # the release build (what ships) where one exists
[[ -f build/release/build.ninja ]] && default=build/release
build=${1:-$default}
cmake --build "$build" --target tolmo_bench_window tolmo_bench_minimal_webview
tools/with-display.sh python3 bench/host/run.py "$build" "${@:2}"
