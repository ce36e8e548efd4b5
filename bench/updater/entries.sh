#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The update by entries against today's run archive by archive, on the same
# files from nginx on loopback (bytes from nginx's access log, times the
# median of TOLMO_BENCH_RUNS runs by hyperfine):
#
#   1. five patches behind, every patch replacing the same big file
#      (TOLMO_BENCH_BIG_MB, default 200 MB, stored as game packs are) and
#      three of 40 small ones;
#   2. a new base that shares 90 % of its bytes with the installed version
#      (the big file as it was, every small file new);
#   3. a copy of the game in an empty folder (the launcher's marker and the
#      files, no version record);
#   4. a first install into an empty folder.
#
# "By archives" is the same launcher against a location whose nginx answers
# no range (max_ranges 0): the run a host without ranges gets, which is
# today's run plus the entry index and one tail request it stops reading.
# Each case also prints the bytes that really differ: the newest copy of
# every changed file, as stored.
#
#   bench/updater/entries.sh [BUILD_DIR]   (default build/release, else build/debug)
#
# Work files go to $TOLMO_BENCH_DIR/entries (default /tmp/tolmo-bench-updater).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/debug"
[[ -f $root/build/release/build.ninja ]] && build="$root/build/release"
build="${1:-$build}"
work="${TOLMO_BENCH_DIR:-/tmp/tolmo-bench-updater}/entries"
runs="${TOLMO_BENCH_RUNS:-3}"
big_mb="${TOLMO_BENCH_BIG_MB:-200}"
python=/usr/bin/python3
for program in hyperfine nginx curl "$python"; do
  command -v "$program" >/dev/null || { echo "bench/updater: $program missing (tools/setup.sh)" >&2; exit 2; }
done
cmake --build "$build" --target tolmo_invoke >/dev/null
invoke="$build/tools/tolmo-invoke"
mkdir -p "$work"

# --- the content ---------------------------------------------------------------
# chain/: base 1.0 and patches 1.1 to 1.5; rebase/: base 1.0 and base 2.0.
stamp="$work/content.stamp"
if [[ ! -f $stamp ]] || [[ $(cat "$stamp") != "$big_mb" ]]; then
  echo "bench/updater: generating the entry-update content (once) ..."
  rm -rf "$work/chain" "$work/rebase"
  "$python" - "$work" "$big_mb" <<'PY'
import json, os, random, sys, zipfile
work, big = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(33)
def small(version, i, size=120_000):
    # Half text, half noise: deflate shrinks it by about a third.
    return (f"{version} {i} ".encode() * size)[:size // 2] + rng.randbytes(size - size // 2)
files = {"Tolmo.app/Contents/MacOS/Tolmo": b"#!/bin/sh\necho 1.0\n"}
files["data/big.pak"] = os.urandom(big)
for i in range(40):
    files[f"data/s{i}.dat"] = small("1.0", i)
def write(path, names):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for name in names:
            kind = zipfile.ZIP_STORED if name.endswith(".pak") else zipfile.ZIP_DEFLATED
            z.writestr(name, files[name], compress_type=kind)
        z.writestr("manifest.txt", "".join(n + "\n" for n in sorted(files)))
for root in ("chain", "rebase"):
    os.makedirs(f"{work}/{root}/mac")
write(f"{work}/chain/mac/1.0.base.zip", sorted(files))
os.link(f"{work}/chain/mac/1.0.base.zip", f"{work}/rebase/mac/1.0.base.zip")
base_files = dict(files)
versions = [{"version": "1.0", "type": "base"}]
for n in range(1, 6):
    version = f"1.{n}"
    changed = ["data/big.pak"] + [f"data/s{(3 * n + k) % 40}.dat" for k in range(3)]
    files["data/big.pak"] = os.urandom(big)
    for name in changed[1:]:
        files[name] = small(version, n)
    write(f"{work}/chain/mac/{version}.patch.zip", changed)
    versions.append({"version": version, "type": "patch", "previousVersion": f"1.{n - 1}"})
json.dump({"latestVersion": "1.5", "currentBase": "1.0", "versions": versions},
          open(f"{work}/chain/version-history.json", "w"))
files = dict(base_files)
for i in range(40):
    files[f"data/s{i}.dat"] = small("2.0", i, big // 10 // 40)
write(f"{work}/rebase/mac/2.0.base.zip", sorted(files))
json.dump({"latestVersion": "2.0", "currentBase": "2.0",
           "versions": [{"version": "1.0", "type": "base"}, {"version": "2.0", "type": "base"}]},
          open(f"{work}/rebase/version-history.json", "w"))
json.dump({"latestVersion": "1.0", "currentBase": "1.0",
           "versions": [{"version": "1.0", "type": "base"}]},
          open(f"{work}/rebase/base-only.json", "w"))
PY
  echo "$big_mb" > "$stamp"
fi
# Published as a content host does: hashed, indexed, signed with the
# development build's content key when it has one.
sign=()
[[ -f $build/content-key/development.key ]] && sign=(--sign "$build/content-key/development.key")
"$python" "$root/tools/publish/tolmo-publish-catalogue" "$work/chain/version-history.json" "${sign[@]}" >/dev/null
"$python" "$root/tools/publish/tolmo-publish-catalogue" "$work/rebase/version-history.json" "${sign[@]}" >/dev/null
mkdir -p "$work/fresh/mac"
ln -f "$work/rebase/mac/1.0.base.zip" "$work/fresh/mac/1.0.base.zip"
cp "$work/rebase/base-only.json" "$work/fresh/version-history.json"
"$python" "$root/tools/publish/tolmo-publish-catalogue" "$work/fresh/version-history.json" "${sign[@]}" >/dev/null

# --- nginx: /X/ with ranges, /whole-X/ without ---------------------------------
# shellcheck source=bench/updater/nginx.sh
source "$root/bench/updater/nginx.sh"
serve=""
for content in chain rebase fresh; do
  serve+="location /$content/ { alias $work/$content/; }
    location /whole-$content/ { alias $work/$content/; max_ranges 0; }
    "
done
log="$work/access.log"
start_nginx "$work/nginx" "$serve" /chain/version-history.json \
  "log_format sent '\$body_bytes_sent \$uri'; access_log $log sent;"
out="$work/out"
trap 'kill "$nginx_pid" 2>/dev/null || true; rm -rf "$out"' EXIT

run() { # CONTENT_URL DIR
  "$invoke" --content-url "$1" download_update "{\"installDir\":\"$2\"}" | tail -n 1 \
    | grep -qx '{"ok":null}' || { echo "bench/updater: download_update failed" >&2; exit 1; }
}
# The archive bytes one run of `prepare` then `run` fetches.
bytes_of() { # PREPARE CONTENT_URL
  bash -c "$1"
  : > "$log"
  run "$2" "$out"
  awk '$2 ~ /\/mac\// { sum += $1 } END { print sum + 0 }' "$log"
}

installed="$work/installed-1.0"
if [[ ! -f $installed/version.txt ]] || [[ $work/chain/mac/1.0.base.zip -nt $installed/version.txt ]]; then
  rm -rf "$installed"
  run "$url/whole-fresh" "$installed"
fi
copy_installed="rm -rf '$out' && cp -a '$installed' '$out' && sync"
copy_files="rm -rf '$out' && cp -a '$installed' '$out' && rm '$out/version.txt' '$out/.tolmo-record' && sync"
empty="rm -rf '$out' && sync"

declare -A bytes
bytes[chain-entries]=$(bytes_of "$copy_installed" "$url/chain")
bytes[chain-whole]=$(bytes_of "$copy_installed" "$url/whole-chain")
bytes[rebase-entries]=$(bytes_of "$copy_installed" "$url/rebase")
bytes[rebase-whole]=$(bytes_of "$copy_installed" "$url/whole-rebase")
bytes[copy-entries]=$(bytes_of "$copy_files" "$url/fresh")
bytes[copy-whole]=$(bytes_of "$copy_files" "$url/whole-fresh")
bytes[first-entries]=$(bytes_of "$empty" "$url/fresh")
bytes[first-whole]=$(bytes_of "$empty" "$url/whole-fresh")

time_json="$work/times.json"
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$time_json" \
  --prepare "$copy_installed" -n chain-entries "'$invoke' --content-url '$url/chain' download_update '{\"installDir\":\"$out\"}' > /dev/null" \
  --prepare "$copy_installed" -n chain-whole "'$invoke' --content-url '$url/whole-chain' download_update '{\"installDir\":\"$out\"}' > /dev/null" \
  --prepare "$copy_installed" -n rebase-entries "'$invoke' --content-url '$url/rebase' download_update '{\"installDir\":\"$out\"}' > /dev/null" \
  --prepare "$copy_installed" -n rebase-whole "'$invoke' --content-url '$url/whole-rebase' download_update '{\"installDir\":\"$out\"}' > /dev/null" \
  --prepare "$copy_files" -n copy-entries "'$invoke' --content-url '$url/fresh' download_update '{\"installDir\":\"$out\"}' > /dev/null" \
  --prepare "$copy_files" -n copy-whole "'$invoke' --content-url '$url/whole-fresh' download_update '{\"installDir\":\"$out\"}' > /dev/null" \
  --prepare "$empty" -n first-entries "'$invoke' --content-url '$url/fresh' download_update '{\"installDir\":\"$out\"}' > /dev/null" \
  --prepare "$empty" -n first-whole "'$invoke' --content-url '$url/whole-fresh' download_update '{\"installDir\":\"$out\"}' > /dev/null" \
  > /dev/null

args=()
for key in "${!bytes[@]}"; do args+=("$key=${bytes[$key]}"); done
"$python" - "$time_json" "$work" "${args[@]}" <<'PY'
import json, sys, zipfile
times = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
work = sys.argv[2]
sent = dict(a.split("=") for a in sys.argv[3:])
sent = {k: int(v) for k, v in sent.items()}
def stored(path, names=None):
    with zipfile.ZipFile(path) as z:
        return {i.filename: i.compress_size for i in z.infolist()
                if names is None or i.filename in names}
# The newest copy of each file a case changes, as stored.
newest = {}
for n in range(1, 6):
    newest.update(stored(f"{work}/chain/mac/1.{n}.patch.zip"))
newest.pop("manifest.txt", None)
base1 = stored(f"{work}/rebase/mac/1.0.base.zip")
base2 = stored(f"{work}/rebase/mac/2.0.base.zip")
with zipfile.ZipFile(f"{work}/rebase/mac/1.0.base.zip") as a, \
     zipfile.ZipFile(f"{work}/rebase/mac/2.0.base.zip") as b:
    crcs = {i.filename: i.CRC for i in a.infolist()}
    rebase_differs = sum(i.compress_size for i in b.infolist() if crcs.get(i.filename) != i.CRC)
import os
size = lambda p: os.path.getsize(f"{work}/{p}")
chain_total = sum(size(f"chain/mac/1.{n}.patch.zip") for n in range(1, 6))
cases = [
    ("five patches behind", "chain", sum(newest.values()), chain_total,
     "bytes <= 1.1x what differs; time <= 0.3x"),
    ("new base sharing 90 %", "rebase", rebase_differs, size("rebase/mac/2.0.base.zip"),
     "bytes <= 0.12 of the base; time <= 0.25x a whole base install"),
    ("copy in an empty folder", "copy", 0, size("rebase/mac/1.0.base.zip"),
     "bytes <= 0.01 of the archive"),
    ("first install", "first", size("rebase/mac/1.0.base.zip"), size("rebase/mac/1.0.base.zip"),
     "time within 1.05x"),
]
print("bench/updater: update by entries against archive by archive (nginx on loopback)")
for name, key, differs, archives, goal in cases:
    e, w = sent[f"{key}-entries"], sent[f"{key}-whole"]
    te, tw = times[f"{key}-entries"], times[f"{key}-whole"]
    print(f"  {name}: archives {archives / 1e6:.1f} MB, what differs {differs / 1e6:.1f} MB")
    print(f"    by entries  {e / 1e6:9.2f} MB  {te:6.2f} s")
    print(f"    by archives {w / 1e6:9.2f} MB  {tw:6.2f} s")
    ratio = f"{e / differs:.3f}x what differs, " if differs else ""
    print(f"    ratios: bytes {e / w:.3f}x by archives, {ratio}{e / archives:.4f} of the archives;"
          f" time {te / tw:.2f}x   (goal: {goal})")
whole_base = times["first-whole"]
print(f"  new base by entries against a whole base install: time {times['rebase-entries'] / whole_base:.2f}x")
PY
