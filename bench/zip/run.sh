#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Extraction benchmark: tolmo-extract against unzip, bsdtar and 7-Zip on the
# same generated archive (~1 GiB, ~10,000 Deflate files) in the same run,
# each into a fresh directory, warm cache, median of 5 (hyperfine). Prints
# each median and the ratio ours / theirs (<= 1.0 means we are not slower).
#
#   bench/zip/run.sh [BUILD_DIR | TOLMO_EXTRACT]
#
# A build directory means its tools/tolmo-extract; the default is
# build/release/tools/tolmo-extract, else build/debug/tools/tolmo-extract. Work files go to $TOLMO_BENCH_DIR
# (default /tmp/tolmo-bench-zip); the archive is kept there between runs.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
tool="${1:-}"
[[ -d $tool ]] && tool="$tool/tools/tolmo-extract"
if [[ -z $tool ]]; then
  for candidate in "$root/build/release/tools/tolmo-extract" "$root/build/debug/tools/tolmo-extract"; do
    if [[ -x $candidate ]]; then tool="$candidate"; break; fi
  done
fi
[[ -x $tool ]] || { echo "bench/zip: tolmo-extract not built (pass its path)" >&2; exit 2; }
for program in hyperfine unzip bsdtar 7zz python3; do
  command -v "$program" >/dev/null || { echo "bench/zip: $program missing (tools/setup.sh)" >&2; exit 2; }
done

work="${TOLMO_BENCH_DIR:-/tmp/tolmo-bench-zip}"
mkdir -p "$work"
archive="$work/bench.zip"
stamp="$work/bench.zip.stamp"
if [[ ! -f $archive ]] || ! cmp -s "$root/bench/zip/make_archive.py" "$stamp"; then
  echo "bench/zip: generating $archive ..."
  python3 "$root/bench/zip/make_archive.py" "$archive.tmp"
  mv "$archive.tmp" "$archive"
  cp "$root/bench/zip/make_archive.py" "$stamp"
fi
out="$work/out"
runs="${TOLMO_BENCH_RUNS:-5}"

# Our own tool must extract the archive correctly before it is timed.
rm -rf "$out" && mkdir -p "$out"
"$tool" "$archive" "$out" | tail -n 1 | grep -qx '{"ok":null}' || { echo "bench/zip: tolmo-extract failed" >&2; exit 1; }

hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/results.json" \
  --prepare "rm -rf '$out' && mkdir -p '$out'" \
  -n tolmo "'$tool' '$archive' '$out' > /dev/null" \
  -n unzip "unzip -o -q '$archive' -d '$out'" \
  -n bsdtar "bsdtar -xf '$archive' -C '$out'" \
  -n 7z "7zz x -y '-o$out' '$archive' > /dev/null"
rm -rf "$out"

python3 - "$work/results.json" <<'PY'
import json, statistics, sys
results = {r["command"]: statistics.median(r["times"]) for r in json.load(open(sys.argv[1]))["results"]}
ours = results["tolmo"]
print("\nmedian of %d runs, warm cache:" % len(json.load(open(sys.argv[1]))["results"][0]["times"]))
for name, seconds in results.items():
    print("  %-7s %6.2f s" % (name, seconds))
for name in ("unzip", "bsdtar", "7z"):
    print("  ratio tolmo/%-6s %.2f" % (name, ours / results[name]))
fastest = min(results[n] for n in ("unzip", "bsdtar", "7z"))
print("  ratio tolmo/fastest %.2f  (target <= 1.0)" % (ours / fastest))
PY
