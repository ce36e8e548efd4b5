#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Install folder move benchmarks, against baselines measured in the same run
# on the same files (warm cache, median of TOLMO_BENCH_RUNS runs,
# hyperfine), over a game of 24,000 small files and 30 large assets (about
# 1 GB, with its install record), generated once:
#
#   1. on one file system: tolmo-invoke move_install (one rename) against mv
#      (goal: under 50 ms, process start included);
#   2. to another file system, a tmpfs and an ext4 image on a loop device
#      (both mounted here, which needs root; skipped otherwise):
#      move_install (copy, syncfs, read back, switch, delete the source)
#      against `cp -a && sync && diff -r` and `rsync -a && sync`
#      (goal: within 1.3x of the faster).
#
#   bench/updater/move.sh [BUILD_DIR]   (default build/release, else build/debug)
#
# Every run starts from a hard-linked copy of the game (cp -al), so the
# source is in the page cache and costs nothing to make. Work files go to
# $TOLMO_BENCH_DIR/move (default /tmp/tolmo-bench-updater; about 1 GB kept,
# 4 GB more while it runs). Ratios are ours / baseline: below 1.0 is faster.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/debug"
[[ -f $root/build/release/build.ninja ]] && build="$root/build/release"
build="${1:-$build}"
work="${TOLMO_BENCH_DIR:-/tmp/tolmo-bench-updater}/move"
runs="${TOLMO_BENCH_RUNS:-3}"
python=/usr/bin/python3
for program in hyperfine rsync cp diff mv "$python"; do
  command -v "$program" >/dev/null || { echo "bench/updater: $program missing (tools/setup.sh)" >&2; exit 2; }
done
cmake --build "$build" --target tolmo_invoke >/dev/null
invoke="$build/tools/tolmo-invoke"
mkdir -p "$work"

# --- the game ---------------------------------------------------------------------
master="$work/game"
stamp="$work/game.stamp"
generator="$root/bench/updater/make_move_game.py"
if [[ ! -f $master/.tolmo-record ]] || ! cmp -s "$generator" "$stamp"; then
  echo "bench/updater: generating the game in $master (once) ..."
  rm -rf "$master"
  "$python" "$generator" "$master"
  cp "$generator" "$stamp"
fi
files=$(find "$master" -type f | wc -l)
bytes=$(du -sb "$master" | cut -f1)
echo "bench/updater: moving a game of $files files, $((bytes / 1000000)) MB"

src="$work/src"
cleanup() {
  for mounted in "$work/tmpfs" "$work/ext4"; do
    mountpoint -q "$mounted" && umount "$mounted"
  done
  rm -rf "$src" "$work/renamed" "$work/ext4.img"
}
trap cleanup EXIT
fresh_source="rm -rf '$src' && cp -al '$master' '$src'"
move_command() { echo "'$invoke' move_install '{\"from\":\"$src\",\"to\":\"$1\"}' > /dev/null"; }
# Our move must leave exactly the game at the target, and nothing at the source.
check_move() {
  eval "$fresh_source"
  rm -rf "$1"
  "$invoke" move_install "{\"from\":\"$src\",\"to\":\"$1\"}" | tail -n 1 | grep -qx '{"ok":null}' \
    || { echo "bench/updater: move_install to $1 failed" >&2; exit 1; }
  diff -r --no-dereference "$master" "$1" >/dev/null || { echo "bench/updater: $1 differs" >&2; exit 1; }
  [[ ! -e $src ]] || { echo "bench/updater: the source stayed" >&2; exit 1; }
}

# --- 1. one file system ------------------------------------------------------------
renamed="$work/renamed/deeper/Tolmo"
check_move "$renamed"
hyperfine --style basic --warmup 1 --runs "$((runs * 3))" --export-json "$work/same.json" \
  --prepare "rm -rf '$work/renamed' && $fresh_source" \
  -n move_install "$(move_command "$renamed")" \
  --prepare "rm -rf '$work/renamed' && $fresh_source" \
  -n mv "mkdir -p '$(dirname "$renamed")' && mv '$src' '$renamed'"

# --- 2. another file system ----------------------------------------------------------
targets=()
mkdir -p "$work/tmpfs" "$work/ext4"
if mount -t tmpfs -o size=4g tmpfs "$work/tmpfs" 2>/dev/null; then targets+=(tmpfs); fi
if truncate -s 4G "$work/ext4.img" && mkfs.ext4 -q -F "$work/ext4.img" 2>/dev/null &&
  mount -o loop "$work/ext4.img" "$work/ext4" 2>/dev/null; then
  targets+=(ext4)
fi
((${#targets[@]})) || echo "bench/updater: no file system could be mounted; the move across file systems is not measured"
for target in "${targets[@]}"; do
  dst="$work/$target/Tolmo"
  check_move "$dst"
  clear="rm -rf '$dst' && $fresh_source && sync"
  hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/$target.json" \
    --prepare "$clear" -n move_install "$(move_command "$dst")" \
    --prepare "$clear" -n "cp+sync+diff" "cp -a '$src' '$dst' && sync && diff -r --no-dereference '$src' '$dst'" \
    --prepare "$clear" -n "rsync+sync" "rsync -a '$src/' '$dst/' && sync"
  rm -rf "$dst"
done

"$python" - "$work" "${targets[@]}" <<'PY'
import json, os, statistics, sys
work, targets = sys.argv[1], sys.argv[2:]
def medians(name):
    results = json.load(open(os.path.join(work, name + ".json")))["results"]
    return {r["command"]: statistics.median(r["times"]) for r in results}
print("\nbench/updater install folder move (medians, warm cache):")
same = medians("same")
print("  one file system  move_install %.1f ms (goal: < 50 ms)   mv %.1f ms   ratio %.2f"
      % (same["move_install"] * 1000, same["mv"] * 1000, same["move_install"] / same["mv"]))
for target in targets:
    t = medians(target)
    ours, cp, rsync = t["move_install"], t["cp+sync+diff"], t["rsync+sync"]
    best = min(cp, rsync)
    print("  to %-5s (another file system)  move_install %.2f s" % (target, ours))
    print("    against cp -a + sync + diff -r %.2f s  ratio %.2f" % (cp, ours / cp))
    print("    against rsync -a + sync        %.2f s  ratio %.2f" % (rsync, ours / rsync))
    print("    against the faster             ratio %.2f (goal: <= 1.3)" % (ours / best))
PY
