#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Verification and repair benchmarks, against baselines measured in the same
# run on the same files (warm cache, median of TOLMO_BENCH_RUNS runs,
# hyperfine):
#
#   1. verify_install (tolmo-invoke, the command as the page calls it) over a
#      game installed by download_update from bench/zip's game-like archive
#      (24,000 small files and 30 large assets, about 1.1 GB), against `cat`
#      reading the same files to /dev/null and `sha256sum` over them
#      (goals: within 1.3x of cat, faster than sha256sum), and, for scale,
#      against cat run on every core at once;
#   2. the bytes a repair fetches from nginx on loopback, against the
#      archive's size: 20 small files and one large asset damaged, repaired
#      by range requests, then again as a launcher with a content key
#      repairs (by range where the signed catalogue pins the archive's
#      entry index, as the publisher's tool does, each entry checked against
#      it; else the archive checked whole against the signed catalogue).
#
#   bench/updater/verify.sh [BUILD_DIR]   (default build/release, else build/debug)
#
# Work files go to $TOLMO_BENCH_DIR/verify (default /tmp/tolmo-bench-updater);
# the archive and the installed game are kept there between runs (about
# 2 GiB of disk). Ratios are ours / baseline: below 1.0 is faster.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/debug"
[[ -f $root/build/release/build.ninja ]] && build="$root/build/release"
build="${1:-$build}"
work="${TOLMO_BENCH_DIR:-/tmp/tolmo-bench-updater}/verify"
runs="${TOLMO_BENCH_RUNS:-3}"
python=/usr/bin/python3
for program in hyperfine nginx curl cat sha256sum xargs minisign "$python"; do
  command -v "$program" >/dev/null || { echo "bench/updater: $program missing (tools/setup.sh)" >&2; exit 2; }
done
cmake --build "$build" --target tolmo_invoke tolmo_bench_repair >/dev/null
invoke="$build/tools/tolmo-invoke"
repair="$build/bench/tolmo-bench-repair"
mkdir -p "$work"

# --- the content: catalogue and the game-like base archive --------------------
content="$work/content"
archive="$content/mac/1.0.0.base.zip"
stamp="$work/archive.stamp"
if [[ ! -f $archive ]] || ! cmp -s "$root/bench/zip/make_game_archive.py" "$stamp"; then
  echo "bench/updater: generating $archive (once) ..."
  mkdir -p "$content/mac"
  "$python" "$root/bench/zip/make_game_archive.py" "$archive.tmp"
  mv "$archive.tmp" "$archive"
  cp "$root/bench/zip/make_game_archive.py" "$stamp"
  rm -rf "$work/game"
fi
printf '{"latestVersion":"1.0.0","currentBase":"1.0.0","versions":[{"version":"1.0.0","type":"base"}]}' \
  > "$content/version-history.json"
# Signed with the development build's content key where there is one (a
# development tolmo-invoke trusts only that key), else with a key of this
# benchmark's own; the signed repair below is given the same key.
keys="$build/content-key"
key="$keys/development.key" pub="$keys/development.pub"
if [[ ! -f $key ]]; then
  keys="$work/keys" key="$work/keys/content.key" pub="$work/keys/content.pub"
  if [[ ! -f $key ]]; then
    mkdir -p "$keys"
    minisign -G -W -f -p "$pub" -s "$key" >/dev/null
  fi
fi
pubkey=$(base64 -w0 "$pub")
"$python" "$root/tools/publish/tolmo-publish-catalogue" "$content/version-history.json" \
  --sign "$key" >/dev/null
archive_size=$(stat -c %s "$archive")

# --- nginx on a free loopback port, private prefix ------------------------------
# shellcheck source=bench/updater/nginx.sh
source "$root/bench/updater/nginx.sh"
start_nginx "$work/nginx" "root $content;" /version-history.json
trap 'kill "$nginx_pid" 2>/dev/null || true' EXIT

# --- the installed game ----------------------------------------------------------
game="$work/game"
if [[ ! -f $game/.tolmo-record ]]; then
  rm -rf "$game"
  "$invoke" --content-url "$url" download_update \
    "{\"installDir\":\"$game\"}" | tail -n 1 | grep -qx '{"ok":null}' \
    || { echo "bench/updater: download_update failed" >&2; exit 1; }
fi
list="$work/files.list"
"$python" - "$game" "$list" <<'PY'
import json, os, sys
game, out = sys.argv[1], sys.argv[2]
record = json.load(open(os.path.join(game, ".tolmo-record")))
with open(out, "wb") as f:
    for row in record["files"]:
        f.write(os.path.join(game, row[0]).encode() + b"\0")
PY
files=$(tr -cd '\0' < "$list" | wc -c)
bytes=$(xargs -0 cat < "$list" | wc -c)
verify_args="{\"installDir\":\"$game\"}"
"$invoke" verify_install "$verify_args" | tail -n 1 | grep -q '"damaged":\[\]' \
  || { echo "bench/updater: the installed game does not verify" >&2; exit 1; }
echo "bench/updater: verification of $files files, $((bytes / 1000000)) MB"

# --- 1. verification ---------------------------------------------------------------
hyperfine --style basic --warmup 1 --runs "$((runs + 2))" --export-json "$work/verify.json" \
  -n verify_install "'$invoke' verify_install '$verify_args' > /dev/null" \
  -n cat "xargs -0 cat < '$list' > /dev/null" \
  -n cat-parallel "xargs -0 -P $(nproc) -n 256 cat < '$list' > /dev/null" \
  -n sha256sum "xargs -0 sha256sum < '$list' > /dev/null"

# --- 2. repair: bytes fetched ---------------------------------------------------------
damage() {
  "$python" - "$game" <<'PY'
import json, os, sys
game = sys.argv[1]
rows = json.load(open(os.path.join(game, ".tolmo-record")))["files"]
small = [r for r in rows if r[1] < 65536][::997][:20]
large = max(rows, key=lambda r: r[1])
for r in small:
    os.remove(os.path.join(game, r[0]))
with open(os.path.join(game, large[0]), "r+b") as f:
    f.seek(large[1] // 2)
    b = f.read(1)
    f.seek(large[1] // 2)
    f.write(bytes([b[0] ^ 0xFF]))
print(sum(r[7] for r in small) + large[7])
PY
}
compressed=$(damage)
ranged=$("$repair" "$game" "$url")
damage >/dev/null
signed=$("$repair" "$game" "$url" "$pubkey")

"$python" - "$work/verify.json" "$files" "$bytes" "$archive_size" "$compressed" "$ranged" "$signed" "$(nproc)" <<'PY'
import json, statistics, sys
times = {r["command"]: statistics.median(r["times"]) for r in json.load(open(sys.argv[1]))["results"]}
files, size, archive, compressed = (int(v) for v in sys.argv[2:6])
ranged, signed = json.loads(sys.argv[6]), json.loads(sys.argv[7])
ours = times["verify_install"]
print("\nbench/updater verification and repair (medians, warm cache):")
print("  verify_install %.3f s for %d files, %.0f MB (%.0f MB/s)" % (ours, files, size / 1e6, size / 1e6 / ours))
print("    against cat > /dev/null  %.3f s  ratio %.2f (goal: <= 1.3)" % (times["cat"], ours / times["cat"]))
print("    against cat on every core (xargs -P %d) %.3f s  ratio %.2f"
      % (int(sys.argv[8]), times["cat-parallel"], ours / times["cat-parallel"]))
print("    against sha256sum        %.3f s  ratio %.2f (goal: < 1)" % (times["sha256sum"], ours / times["sha256sum"]))
for name, run in (("by range", ranged), ("with a content key", signed)):
    if "error" in run:
        print("  repair %s failed: %s" % (name, run["error"]))
        continue
    print("  repair %-18s %d files, %d bytes in %d requests, %.2f s; against the %d-byte archive ratio %.4f"
          % (name, run["repaired"], run["bytes"], run["requests"], run["seconds"], archive,
             run["bytes"] / archive))
print("    (damaged entries' compressed sizes: %d bytes; bound with 64 KiB per archive: %d)"
      % (compressed, compressed + 65536))
PY
