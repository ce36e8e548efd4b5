#!/usr/bin/env bash
# Fails when a C++ file is not formatted as .clang-format says, or when an
# include in src/ runs against the order of tools/layers.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "clang-format: all files formatted"
python3 tools/check-layers.py
