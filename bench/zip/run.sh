#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Extraction benchmark: tolmo-extract against unzip, bsdtar and 7-Zip on two
# generated archives in the same run, each tool into a fresh directory
# (emptied and synced before every run, so no run pays for another's
# write-back), warm cache, median of 5 (hyperfine):
#
#   bench.zip  ~1 GiB in ~10,000 Deflate files, 60 % of them incompressible
#              (make_archive.py)
#   game.zip   24,000 small text-like files and 30 large half-random assets,
#              ~1.1 GB unpacked, packed by Info-ZIP zip -6
#              (make_game_archive.py)
#
# Prints each median, the ratio ours / theirs (goal: <= 0.5 against bsdtar),
# and tolmo-extract's peak resident memory on each archive.
#
#   bench/zip/run.sh [BUILD_DIR | TOLMO_EXTRACT]
#
# A build directory means its tools/tolmo-extract; the default is
# build/release/tools/tolmo-extract, else build/debug/tools/tolmo-extract.
# Work files go to $TOLMO_BENCH_DIR (default /tmp/tolmo-bench-zip); the
# archives are kept there between runs (about 2 GB).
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
for program in hyperfine unzip bsdtar 7zz zip python3 /usr/bin/time; do
  command -v "$program" >/dev/null || { echo "bench/zip: $program missing (tools/setup.sh)" >&2; exit 2; }
done

work="${TOLMO_BENCH_DIR:-/tmp/tolmo-bench-zip}"
runs="${TOLMO_BENCH_RUNS:-5}"
out="$work/out"
mkdir -p "$work"
trap 'rm -rf "$out"' EXIT

# Each archive is made once and again only when its generator changes.
generate() {  # NAME GENERATOR
  local archive="$work/$1.zip" generator="$root/bench/zip/$2"
  if [[ ! -f $archive ]] || ! cmp -s "$generator" "$archive.stamp"; then
    echo "bench/zip: generating $archive ..."
    python3 "$generator" "$archive.tmp" >/dev/null
    mv "$archive.tmp" "$archive"
    cp "$generator" "$archive.stamp"
  fi
}
generate bench make_archive.py
generate game make_game_archive.py

for name in bench game; do
  archive="$work/$name.zip"
  # Our own tool must extract the archive correctly before it is timed; its
  # peak memory is read on the way.
  rm -rf "$out" && mkdir -p "$out"
  /usr/bin/time -f '%M' -o "$work/$name.rss" "$tool" "$archive" "$out" | tail -n 1 \
    | grep -qx '{"ok":null}' || { echo "bench/zip: tolmo-extract failed on $name.zip" >&2; exit 1; }
  echo "=== $name.zip: $(du -h "$archive" | cut -f1), $(find "$out" -type f | wc -l) files, $(du -sh "$out" | cut -f1) unpacked"
  hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/$name.json" \
    --prepare "rm -rf '$out' && mkdir -p '$out' && sync" \
    -n tolmo "'$tool' '$archive' '$out' > /dev/null" \
    -n unzip "unzip -o -q '$archive' -d '$out'" \
    -n bsdtar "bsdtar -xf '$archive' -C '$out'" \
    -n 7z "7zz x -y '-o$out' '$archive' > /dev/null"
done

python3 - "$work" <<'PY'
import json, statistics, sys
work = sys.argv[1]
print("\nbench/zip results (medians, warm cache):")
for name in ("bench", "game"):
    results = {r["command"]: statistics.median(r["times"])
               for r in json.load(open("%s/%s.json" % (work, name)))["results"]}
    ours = results["tolmo"]
    rss = int(open("%s/%s.rss" % (work, name)).read().split()[-1]) / 1024
    print("  %s.zip   tolmo %.2f s   peak memory %.0f MiB" % (name, ours, rss))
    for other in ("bsdtar", "unzip", "7z"):
        print("    against %-7s %6.2f s  ratio %.2f" % (other, results[other], ours / results[other]))
    print("    goal: <= 0.5 against bsdtar")
PY
