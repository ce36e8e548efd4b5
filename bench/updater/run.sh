#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Download-run benchmarks, each against a baseline measured in the same run
# on the same files (warm cache, median of TOLMO_BENCH_RUNS runs, hyperfine):
#
#   1. a base install of a ~1 GiB, ~10,000-file archive (bench/zip's
#      generator, plus a manifest.txt listing every entry) from nginx on
#      loopback: tolmo-invoke download_update (catalogue, download with the
#      entries decoded into the staging folder as they arrive, renames into
#      place, modes, manifest clean-up, syncfs, version record) against curl
#      -o followed by bsdtar -x (the fastest standard pair) and by unzip -o
#      -q, each with and without a final sync: our run ends with the files on
#      disk, so the pairs with sync are the like-for-like baselines and the
#      ones without show what the durability costs;
#   2. a patch over the installed game (a third of the files replaced, some
#      added, a new manifest: generated once from the base) against curl -o
#      && bsdtar -x over a copy of the same game, with and without sync;
#   3. the physical floor of this machine for both: the slower of the
#      download alone (curl -o) and the extraction alone from the cached
#      archive (tolmo-extract, or bsdtar when faster), plus the sync that
#      follows an extraction (extraction + sync less extraction alone);
#   4. the download alone (download_archive, as the run fetches) against
#      curl -o, and the download checked against the catalogue's SHA-256 and
#      size (hashed as it is written) against the same download unchecked
#      (goal: within 1.05x) and against curl -o followed by sha256sum;
#   5. remove_unlisted_files on a 100,000-file tree whose manifest lists
#      every file, against find walking the same tree;
#   6. progress events per second through the event hub to one listener on
#      another thread, against a bare locked queue of preformatted strings;
#   then bench/updater/resume.sh, verify.sh and limit.sh (the download limit).
#
#   bench/updater/run.sh [BUILD_DIR]      (default build/release, else build/debug)
#
# Work files go to $TOLMO_BENCH_DIR (default /tmp/tolmo-bench-updater); the
# generated archives, installed game and tree are kept there between runs
# (about 6 GiB of disk while it runs). Ratios are ours / baseline: below 1.0
# is faster.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/debug"
[[ -f $root/build/release/build.ninja ]] && build="$root/build/release"
build="${1:-$build}"
work="${TOLMO_BENCH_DIR:-/tmp/tolmo-bench-updater}"
runs="${TOLMO_BENCH_RUNS:-3}"
python=/usr/bin/python3
for program in hyperfine nginx curl unzip bsdtar find sha256sum "$python"; do
  command -v "$program" >/dev/null || { echo "bench/updater: $program missing (tools/setup.sh)" >&2; exit 2; }
done
cmake --build "$build" --target tolmo_invoke tolmo_bench_updater >/dev/null
invoke="$build/tools/tolmo-invoke"
bench="$build/bench/tolmo-bench-updater"
mkdir -p "$work"

# --- the content: catalogues, base archive and a patch ------------------------
# Served from $work/content (the base alone) and $work/content-patch (the
# base and a patch from it), both holding the archives of $work/mac.
archives="$work/mac"
archive="$archives/1.0.0.base.zip"
patch="$archives/1.0.1.patch.zip"
stamp="$work/archive.stamp"
# Kept from an earlier layout, where the base lay in $work/content/mac.
if [[ -d $work/content/mac && ! -L $work/content/mac ]]; then
  mkdir -p "$archives" && mv "$work/content/mac/"* "$archives/" && rmdir "$work/content/mac"
fi
if [[ ! -f $archive ]] || ! cmp -s "$root/bench/zip/make_archive.py" "$stamp"; then
  echo "bench/updater: generating $archive (once) ..."
  mkdir -p "$archives"
  rm -f "$patch"
  "$python" "$root/bench/zip/make_archive.py" "$archive.tmp"
  "$python" - "$archive.tmp" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "a") as z:
    names = [n for n in z.namelist() if not n.endswith("/")]
    z.writestr("manifest.txt", "".join(n + "\n" for n in names))
PY
  mv "$archive.tmp" "$archive"
  cp "$root/bench/zip/make_archive.py" "$stamp"
fi
if [[ ! -f $patch ]]; then
  echo "bench/updater: generating $patch (once) ..."
  # Every third file of the base gets new content of its size and kind,
  # 300 files are added, and the manifest lists the base's files and these.
  "$python" - "$archive" "$patch.tmp" <<'PY'
import os, random, sys, zipfile
rng = random.Random(20250101)
words = b"tolmo patch texture sound level map shader model asset frame ".split()
def text(size):
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choice(words) for _ in range(64)) + b"\n"
    return bytes(out[:size])
with zipfile.ZipFile(sys.argv[1]) as base, zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as out:
    files = [i for i in base.infolist() if not i.is_dir() and i.filename != "manifest.txt"]
    names = [i.filename for i in files]
    for info in files[::3]:
        compressible = info.compress_size < info.file_size * 0.9
        data = text(info.file_size) if compressible else os.urandom(info.file_size)
        out.writestr(info.filename, data, compresslevel=6)
    for n in range(300):
        name = "data/added/f%03d.bin" % n
        out.writestr(name, text(rng.randint(1000, 200000)), compresslevel=6)
        names.append(name)
    out.writestr("manifest.txt", "".join(n + "\n" for n in names))
PY
  mv "$patch.tmp" "$patch"
fi
content="$work/content"
content_patch="$work/content-patch"
mkdir -p "$content" "$content_patch"
ln -sfn "$archives" "$content/mac"
ln -sfn "$archives" "$content_patch/mac"
printf '{"latestVersion":"1.0.0","currentBase":"1.0.0","versions":[{"version":"1.0.0","type":"base"}]}' \
  > "$content/version-history.json"
printf '%s' '{"latestVersion":"1.0.1","currentBase":"1.0.0","versions":[{"version":"1.0.0","type":"base"},{"version":"1.0.1","type":"patch","previousVersion":"1.0.0"}]}' \
  > "$content_patch/version-history.json"
# Published with the archives' hashes, as a content host does; a development
# build trusts only catalogues signed with its own content key.
sign=()
[[ -f $build/content-key/development.key ]] && sign=(--sign "$build/content-key/development.key")
for catalogue in "$content/version-history.json" "$content_patch/version-history.json"; do
  "$python" "$root/tools/publish/tolmo-publish-catalogue" "$catalogue" "${sign[@]}" >/dev/null
done
sha256=$(sha256sum "$archive" | cut -c1-64)
size=$(stat -c %s "$archive")

# --- nginx on a free loopback port, private prefix ---------------------------
# shellcheck source=bench/updater/nginx.sh
source "$root/bench/updater/nginx.sh"
start_nginx "$work/nginx" "location /content/ { alias $content/; }
    location /content-patch/ { alias $content_patch/; }" /content/version-history.json
out="$work/out-tolmo"
other="$work/out-other"
trap 'kill "$nginx_pid" 2>/dev/null || true; rm -rf "$out" "$other" "$work/download.zip" "$work/download-tolmo.zip"' EXIT

# Our run must install the archives correctly before it is timed.
install_with() { # CONTENT_URL DIR VERSION
  "$invoke" --content-url "$1" download_update "{\"installDir\":\"$2\"}" | tail -n 1 \
    | grep -qx '{"ok":null}' || { echo "bench/updater: download_update failed" >&2; exit 1; }
  [[ $(cat "$2/version.txt") == "$3" ]] || { echo "bench/updater: wrong version in $2" >&2; exit 1; }
}
installed="$work/installed-1.0.0"
if [[ ! -f $installed/version.txt ]] || [[ $archive -nt $installed/version.txt ]]; then
  rm -rf "$installed"
  install_with "$url/content" "$installed" 1.0.0
fi
rm -rf "$out"
cp -a "$installed" "$out"
install_with "$url/content-patch" "$out" 1.0.1
files=$(find "$installed" -type f | wc -l)
echo "bench/updater: base install of $(du -sh "$archive" | cut -f1) archive, $files files;" \
  "patch of $(du -sh "$patch" | cut -f1)"

# --- 1. base install -----------------------------------------------------------
fetch="curl -s -f -o '$work/download.zip' '$url/content/mac/1.0.0.base.zip'"
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/install.json" \
  --prepare "rm -rf '$out' '$other' '$work/download.zip' && mkdir -p '$other' && sync" \
  -n tolmo "'$invoke' --content-url '$url/content' download_update '{\"installDir\":\"$out\"}' > /dev/null" \
  -n curl+bsdtar+sync "$fetch && bsdtar -xf '$work/download.zip' -C '$other' && sync" \
  -n curl+bsdtar "$fetch && bsdtar -xf '$work/download.zip' -C '$other'" \
  -n curl+unzip+sync "$fetch && unzip -o -q '$work/download.zip' -d '$other' && sync" \
  -n curl+unzip "$fetch && unzip -o -q '$work/download.zip' -d '$other'"

# --- 2. patch over the installed game --------------------------------------------
fetch_patch="curl -s -f -o '$work/download.zip' '$url/content-patch/mac/1.0.1.patch.zip'"
copy_game() { echo "rm -rf '$out' '$other' '$work/download.zip' && cp -a '$installed' '$1' && sync"; }
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/patch.json" \
  --prepare "$(copy_game "$out")" \
  -n tolmo "'$invoke' --content-url '$url/content-patch' download_update '{\"installDir\":\"$out\"}' > /dev/null" \
  --prepare "$(copy_game "$other")" \
  -n curl+bsdtar+sync "$fetch_patch && bsdtar -xf '$work/download.zip' -C '$other' && sync" \
  --prepare "$(copy_game "$other")" \
  -n curl+bsdtar "$fetch_patch && bsdtar -xf '$work/download.zip' -C '$other'"

# --- 3. the floor ----------------------------------------------------------------
# The archives are in the page cache (nginx has just served them).
extract="$build/tools/tolmo-extract"
cmake --build "$build" --target tolmo_extract >/dev/null
fresh="rm -rf '$out' '$other' '$work/download.zip' && mkdir -p '$other' && sync"
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/floor.json" \
  --prepare "$fresh" -n curl "$fetch" \
  --prepare "$fresh" -n tolmo-extract "'$extract' '$archive' '$other' > /dev/null" \
  --prepare "$fresh" -n tolmo-extract+sync "'$extract' '$archive' '$other' > /dev/null && sync" \
  --prepare "$fresh" -n bsdtar "bsdtar -xf '$archive' -C '$other'" \
  --prepare "$fresh" -n bsdtar+sync "bsdtar -xf '$archive' -C '$other' && sync" \
  --prepare "rm -f '$work/download.zip' && sync" -n curl-patch "$fetch_patch" \
  --prepare "$(copy_game "$other")" -n tolmo-extract-patch "'$extract' '$patch' '$other' > /dev/null" \
  --prepare "$(copy_game "$other")" -n tolmo-extract-patch+sync "'$extract' '$patch' '$other' > /dev/null && sync" \
  --prepare "$(copy_game "$other")" -n bsdtar-patch "bsdtar -xf '$patch' -C '$other'" \
  --prepare "$(copy_game "$other")" -n bsdtar-patch+sync "bsdtar -xf '$patch' -C '$other' && sync"

# --- 4. download alone -----------------------------------------------------------
hyperfine --style basic --warmup 1 --runs "$((runs + 2))" --export-json "$work/download.json" \
  --prepare "rm -f '$work/download.zip' '$work/download-tolmo.zip' && sync" \
  -n download_archive "'$bench' download '$url/content/mac/1.0.0.base.zip' '$work/download-tolmo.zip' 2> /dev/null" \
  -n download_archive+sha256 "'$bench' download '$url/content/mac/1.0.0.base.zip' '$work/download-tolmo.zip' $sha256 $size 2> /dev/null" \
  -n curl "$fetch" \
  -n curl+sha256sum "$fetch && sha256sum '$work/download.zip' > /dev/null"
rm -rf "$out" "$other" "$work/download.zip" "$work/download-tolmo.zip"

# --- 5. clean-up walk ----------------------------------------------------------
tree="$work/tree"
if [[ ! -f $tree/manifest.txt ]]; then
  echo "bench/updater: generating a 100,000-file tree (once) ..."
  "$python" - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
names = []
for d in range(1000):
    folder = os.path.join(root, "data", f"d{d // 100}", f"s{d}")
    os.makedirs(folder, exist_ok=True)
    for f in range(100):
        name = f"data/d{d // 100}/s{d}/f{f}.bin"
        os.close(os.open(os.path.join(root, name), os.O_WRONLY | os.O_CREAT, 0o644))
        names.append(name)
with open(os.path.join(root, "manifest.txt"), "w") as m:
    m.write("".join(n + "\n" for n in names))
PY
fi
hyperfine --style basic --warmup 2 --runs "$((runs * 3))" --export-json "$work/cleanup.json" \
  -n remove_unlisted_files "'$bench' cleanup '$tree'" \
  -n find "find '$tree' -type f > /dev/null"

# --- 6. events ---------------------------------------------------------------
events=$("$bench" events 2000000 2>/dev/null)

"$python" - "$work/install.json" "$work/patch.json" "$work/floor.json" "$work/cleanup.json" \
  "$work/download.json" "$events" <<'PY'
import json, statistics, sys
def medians(path):
    return {r["command"]: statistics.median(r["times"]) for r in json.load(open(path))["results"]}
install, patch, floor, cleanup, download = (medians(p) for p in sys.argv[1:6])
print("\nbench/updater results (medians, warm cache):")

def floor_of(suffix):
    # The slower of the download and the faster extraction, plus the sync
    # that follows an extraction.
    fetch = floor["curl" + suffix]
    best = min(("tolmo-extract", "bsdtar"), key=lambda tool: floor[tool + suffix])
    extraction = floor[best + suffix]
    sync = max(0.0, floor[best + suffix + "+sync"] - extraction)
    return max(fetch, extraction) + sync, fetch, best, extraction, sync

def report(title, times, suffix, goals):
    ours = times["tolmo"]
    synced, unsynced = times["curl+bsdtar+sync"], times["curl+bsdtar"]
    total, fetch, best, extraction, sync = floor_of(suffix)
    print("  %-13s tolmo %.2f s (streamed: entries staged while the archive arrives; ends with syncfs)"
          % (title, ours))
    print("    against curl+bsdtar + sync %.2f s  ratio %.2f%s" % (synced, ours / synced, goals[0]))
    print("    against curl+bsdtar        %.2f s  ratio %.2f%s" % (unsynced, ours / unsynced, goals[1]))
    print("    against the floor          %.2f s  ratio %.2f%s" % (total, ours / total, goals[2]))
    print("      floor: max(curl -o %.2f s, %s alone %.2f s) + sync %.2f s"
          % (fetch, best, extraction, sync))

report("base install", install, "", ("  (goal: <= 0.45)", "  (goal: <= 0.8)", "  (goal: <= 1.15)"))
unzip_synced, unzip = install["curl+unzip+sync"], install["curl+unzip"]
print("    against curl+unzip + sync  %.2f s  ratio %.2f   without sync %.2f s  ratio %.2f"
      % (unzip_synced, install["tolmo"] / unzip_synced, unzip, install["tolmo"] / unzip))
report("patch", patch, "-patch", ("", "", ""))
print("  download alone download_archive %.2f s   curl -o %.2f s   ratio %.2f"
      % (download["download_archive"], download["curl"],
         download["download_archive"] / download["curl"]))
checked = download["download_archive+sha256"]
print("  download checked against sha256 and size %.2f s" % checked)
print("    against the unchecked download  ratio %.3f (goal: <= 1.05)"
      % (checked / download["download_archive"]))
print("    against curl -o                  ratio %.2f" % (checked / download["curl"]))
print("    against curl -o && sha256sum     %.2f s  ratio %.2f"
      % (download["curl+sha256sum"], checked / download["curl+sha256sum"]))
print("  clean-up walk  remove_unlisted_files %.3f s   find %.3f s   ratio %.2f"
      % (cleanup["remove_unlisted_files"], cleanup["find"],
         cleanup["remove_unlisted_files"] / cleanup["find"]))
print("  " + sys.argv[6])
PY

# --- 4. resume after a cut (bench/updater/resume.sh) -------------------------
"$root/bench/updater/resume.sh" "$build"

# --- 5. verification and repair (bench/updater/verify.sh) --------------------
"$root/bench/updater/verify.sh" "$build"

# --- 6. the download limit (bench/updater/limit.sh) --------------------------
"$root/bench/updater/limit.sh" "$build"
