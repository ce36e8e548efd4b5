#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every libFuzzer target for SECONDS each (default 600), one after the
# other, with ASan and UBSan halting on the first finding. Corpora grow in
# BUILD/fuzz-corpus/<target>, seeded from tests/data/zip/seeds and
# tests/data/zip/regressions; a finding
# is written to BUILD/fuzz-findings/ and the script exits 1. Copy it into
# tests/data/zip/regressions/ (it becomes a test) once fixed.
#
#   tests/fuzz/run.sh [SECONDS] [BUILD]     BUILD defaults to build/fuzz
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-600}"
build="$(cd "${2:-$root/build/fuzz}" && pwd)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
mkdir -p "$build/fuzz-findings"
status=0
for target in fuzz_zip_reader fuzz_zip_extract fuzz_local_header fuzz_inflate fuzz_page_call fuzz_records \
  fuzz_update_manifest fuzz_bundle_install fuzz_resume_record fuzz_picture_header; do
  binary="$build/tests/fuzz/$target"
  [[ -x $binary ]] || { echo "run.sh: $binary not built (cmake --build $build --target fuzz_targets)" >&2; exit 2; }
  corpus="$build/fuzz-corpus/$target"
  mkdir -p "$corpus"
  seeds=("$root/tests/data/zip/seeds" "$root/tests/data/zip/regressions")
  [[ $target == fuzz_zip_reader || $target == fuzz_zip_extract || $target == fuzz_local_header ]] ||
    seeds=()
  [[ $target == fuzz_page_call ]] && seeds=("$root/tests/data/page_call/seeds")
  [[ $target == fuzz_records ]] && seeds=("$root/tests/data/records/seeds")
  [[ $target == fuzz_picture_header ]] && seeds=("$root/tests/data/picture_header/seeds")
  [[ $target == fuzz_update_manifest ]] && seeds=("$root/tests/data/selfupdate/seeds/manifest")
  [[ $target == fuzz_bundle_install ]] && seeds=("$root/tests/data/selfupdate/seeds/bundle")
  echo "== $target for ${seconds}s"
  log="$build/fuzz-findings/$target.log"
  rc=0
  (cd "$build/fuzz-findings" && "$binary" -max_total_time="$seconds" -max_len=65536 \
    -rss_limit_mb=2560 -timeout=20 -print_final_stats=1 "$corpus" "${seeds[@]}") >"$log" 2>&1 || rc=$?
  grep -E '^(stat::(number_of_executed_units|average_exec_per_sec)|SUMMARY|==[0-9]+==ERROR|Test unit)' "$log" || true
  if [[ $rc -ne 0 ]]; then
    echo "run.sh: $target found something (exit $rc); see $log and $build/fuzz-findings" >&2
    status=1
  fi
done
exit $status
