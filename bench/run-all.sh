#!/usr/bin/env bash
# Runs every benchmark script (bench/*/run.sh) against a build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
for script in bench/*/run.sh; do
  echo "=== $script"
  "$script" "$build"
done
