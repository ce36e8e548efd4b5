#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Download-run benchmarks, each against a baseline measured in the same run
# on the same files (warm cache, median of TOLMO_BENCH_RUNS runs, hyperfine):
#
#   1. a base install of a ~1 GiB, ~10,000-file archive (bench/zip's
#      generator, plus a manifest.txt listing every entry) from nginx on
#      loopback: tolmo-invoke download_update (catalogue, download, extract,
#      modes, manifest clean-up, syncfs, version record) against curl -o
#      followed by bsdtar -x (the fastest standard pair) and by unzip -o -q,
#      each with and without a final sync: our run ends with the files on
#      disk, so the pairs with sync are the like-for-like baselines and the
#      ones without show what the durability costs;
#      then the download alone (download_archive, as the run fetches) against
#      curl -o, and the download checked against the catalogue's SHA-256 and
#      size (hashed as it is written) against the same download unchecked
#      (goal: within 1.05x) and against curl -o followed by sha256sum;
#   2. remove_unlisted_files on a 100,000-file tree whose manifest lists
#      every file, against find walking the same tree;
#   3. progress events per second through the event hub to one listener on
#      another thread, against a bare locked queue of preformatted strings.
#
#   bench/updater/run.sh [BUILD_DIR]      (default build/release, else build/debug)
#
# Work files go to $TOLMO_BENCH_DIR (default /tmp/tolmo-bench-updater); the
# generated archive and tree are kept there between runs (about 3 GiB of
# disk while it runs). Ratios are ours / baseline: below 1.0 is faster.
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

# --- the content: catalogue and base archive -------------------------------
content="$work/content"
archive="$content/mac/1.0.0.base.zip"
stamp="$work/archive.stamp"
if [[ ! -f $archive ]] || ! cmp -s "$root/bench/zip/make_archive.py" "$stamp"; then
  echo "bench/updater: generating $archive (once) ..."
  mkdir -p "$content/mac"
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
printf '{"latestVersion":"1.0.0","currentBase":"1.0.0","versions":[{"version":"1.0.0","type":"base"}]}' \
  > "$content/version-history.json"
# Published with the archive's hash, as a content host does; a development
# build trusts only catalogues signed with its own content key.
sign=()
[[ -f $build/content-key/development.key ]] && sign=(--sign "$build/content-key/development.key")
"$python" "$root/tools/publish/tolmo-publish-catalogue" "$content/version-history.json" "${sign[@]}" >/dev/null
sha256=$(sha256sum "$archive" | cut -c1-64)
size=$(stat -c %s "$archive")

# --- nginx on a free loopback port, private prefix ---------------------------
port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
prefix="$work/nginx"
rm -rf "$prefix" && mkdir -p "$prefix/tmp"
cat > "$prefix/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $prefix/error.log;
pid $prefix/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $prefix/tmp/body;
  proxy_temp_path $prefix/tmp/proxy;
  fastcgi_temp_path $prefix/tmp/fastcgi;
  uwsgi_temp_path $prefix/tmp/uwsgi;
  scgi_temp_path $prefix/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:$port; root $content; }
}
CONF
nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null || true; rm -rf "$work/out-tolmo" "$work/out-other" "$work/download.zip" "$work/download-tolmo.zip"' EXIT
url="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -s -o /dev/null "$url/version-history.json" && break; sleep 0.05; done

# --- 1. base install ---------------------------------------------------------
# Our run must install the archive correctly before it is timed.
rm -rf "$work/out-tolmo"
"$invoke" --content-url "$url" download_update "{\"installDir\":\"$work/out-tolmo\"}" | tail -n 1 \
  | grep -qx '{"ok":null}' || { echo "bench/updater: download_update failed" >&2; exit 1; }
[[ $(cat "$work/out-tolmo/version.txt") == 1.0.0 ]] || { echo "bench/updater: wrong version" >&2; exit 1; }
files=$(find "$work/out-tolmo" -type f | wc -l)
echo "bench/updater: base install of $(du -sh "$archive" | cut -f1) archive, $files files"

fetch="curl -s -f -o '$work/download.zip' '$url/mac/1.0.0.base.zip'"
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/install.json" \
  --prepare "rm -rf '$work/out-tolmo' '$work/out-other' '$work/download.zip' && mkdir -p '$work/out-other' && sync" \
  -n tolmo "'$invoke' --content-url '$url' download_update '{\"installDir\":\"$work/out-tolmo\"}' > /dev/null" \
  -n curl+bsdtar+sync "$fetch && bsdtar -xf '$work/download.zip' -C '$work/out-other' && sync" \
  -n curl+bsdtar "$fetch && bsdtar -xf '$work/download.zip' -C '$work/out-other'" \
  -n curl+unzip+sync "$fetch && unzip -o -q '$work/download.zip' -d '$work/out-other' && sync" \
  -n curl+unzip "$fetch && unzip -o -q '$work/download.zip' -d '$work/out-other'"
hyperfine --style basic --warmup 1 --runs "$((runs + 2))" --export-json "$work/download.json" \
  --prepare "rm -f '$work/download.zip' '$work/download-tolmo.zip' && sync" \
  -n download_archive "'$bench' download '$url/mac/1.0.0.base.zip' '$work/download-tolmo.zip' 2> /dev/null" \
  -n download_archive+sha256 "'$bench' download '$url/mac/1.0.0.base.zip' '$work/download-tolmo.zip' $sha256 $size 2> /dev/null" \
  -n curl "$fetch" \
  -n curl+sha256sum "$fetch && sha256sum '$work/download.zip' > /dev/null"
rm -rf "$work/out-tolmo" "$work/out-other" "$work/download.zip" "$work/download-tolmo.zip"

# --- 2. clean-up walk ----------------------------------------------------------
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

# --- 3. events ---------------------------------------------------------------
events=$("$bench" events 2000000 2>/dev/null)

"$python" - "$work/install.json" "$work/cleanup.json" "$work/download.json" "$events" <<'PY'
import json, statistics, sys
def medians(path):
    return {r["command"]: statistics.median(r["times"]) for r in json.load(open(path))["results"]}
install, cleanup, download = medians(sys.argv[1]), medians(sys.argv[2]), medians(sys.argv[3])
print("\nbench/updater results (medians, warm cache):")
ours = install["tolmo"]
print("  base install   tolmo %.2f s (ends with syncfs)" % ours)
for pair in ("curl+bsdtar", "curl+unzip"):
    synced, unsynced = install[pair + "+sync"], install[pair]
    print("    against %-11s + sync %.2f s  ratio %.2f   without sync %.2f s  ratio %.2f"
          % (pair, synced, ours / synced, unsynced, ours / unsynced))
print("    goal: <= 0.8 against curl+bsdtar")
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
print("  " + sys.argv[4])
PY

# --- 4. resume after a cut (bench/updater/resume.sh) -------------------------
"$root/bench/updater/resume.sh" "$build"

# --- 5. verification and repair (bench/updater/verify.sh) --------------------
"$root/bench/updater/verify.sh" "$build"
