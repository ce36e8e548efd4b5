#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for
# SECONDS (default 600). Exits 1 when a target finds something.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target fuzz_targets
tests/fuzz/run.sh "$seconds" build/fuzz
