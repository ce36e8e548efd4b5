#!/usr/bin/env bash
# Runs every benchmark script (bench/*/run.sh) against a build.
set -euo pipefail
cd "$(dirname "$0")/.."
# Default: the release build (what ships), else the development build.
default=build/debug
[[ -f build/release/build.ninja ]] && default=build/release
build=${1:-$default}
for script in bench/*/run.sh; do
  echo "=== $script"
  "$script" "$build"
done
