#!/usr/bin/env bash
# Runs every test layer against an existing build: formatting, the C++ tests
# (CTest), the page's tests (type check, lint, Vitest), the per-user install
# script against archives it makes (tests/install-user), the end-to-end tests
# of the real window (WebDriver under Xvfb), a `make run` without a display
# that must leave no process behind, a short smoke run of every fuzz target
# (clang, ASan + UBSan), the C++ tests again in the ASan+UBSan and TSan
# builds, the release build of every target, and the release package end to
# end (make package, the per-user install, the launcher started from its
# desktop entry, a self-update of the installed bundle, the uninstall).
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
failed=()

run_layer() {
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then echo "=== $name: ok"; else echo "=== $name: FAILED"; failed+=("$name"); fi
}

run_layer format tools/check-format.sh
run_layer c++ ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
run_layer page bash -c 'cd ui && npm test --silent'
run_layer install-script tests/install-user/run.sh
run_layer end-to-end tools/with-display.sh env TOLMO_BUILD="$build" node --test tests/e2e/
run_layer run-leaves-nothing tools/check-run-launcher.sh "$build"
run_layer fuzz-smoke tools/run-fuzz.sh "${TOLMO_FUZZ_SMOKE_SECONDS:-10}"
run_layer asan+ubsan make --no-print-directory PRESET=asan test-cpp
run_layer tsan make --no-print-directory PRESET=tsan test-cpp
run_layer release-build make --no-print-directory PRESET=release build
run_layer package tools/with-display.sh env TOLMO_BUILD="$build" node --test tests/package/

if ((${#failed[@]})); then
  echo "failed layers: ${failed[*]}"
  exit 1
fi
echo "all test layers passed"
