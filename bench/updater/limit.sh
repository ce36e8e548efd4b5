#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Download-limit benchmark. The content host and the self-update host are
# nginx on loopback (https, a CA of the demo services' kind), serving the
# ~1 GiB base archive of bench/updater/run.sh and a 96 MiB self-update
# archive signed with a key made here. Bytes are measured as they land in
# the downloads' files, sampled every 20 ms (bench/updater/limit_session.py);
# the limit is set and changed by set_download_limit lines of the same
# tolmo-invoke session that runs the downloads (async lines).
#
#   1. a game download under a 4 MB/s limit: the 10 s average (goal: within
#      5 % of the limit) and every 2 s window, sliding by 0.5 s (goal: within
#      20 %); then raised to 8 MB/s: the first second after the change, and
#      every 1 s window from then on against 8 MB/s;
#   2. a self-update download and a game download at once under 4 MB/s:
#      their sum over 10 s (goal: within 5 % of the one limit), each share;
#   3. no cost when no limit is set: the streamed base install (plain http,
#      as run.sh measures it) with the limit never set, against the same run
#      with a limit set far above what the host sends (the pacing path taken,
#      never waiting) and, when TOLMO_BENCH_BASELINE_INVOKE names the
#      tolmo-invoke of a build without the limit (an earlier commit's release
#      build), against that (goal: within 1.02x); medians of
#      TOLMO_BENCH_INSTALLS (default 9) interleaved rounds.
#
#   bench/updater/limit.sh [BUILD_DIR]   (default build/release, else build/debug)
#
# Parts 1 and 2 need a development build (they pass the bench's own
# self-update key): TOLMO_BENCH_DEV_BUILD, default build/debug. Work files go
# to $TOLMO_BENCH_DIR (default /tmp/tolmo-bench-updater), the archive is
# shared with run.sh and generated when missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/debug"
[[ -f $root/build/release/build.ninja ]] && build="$root/build/release"
build="${1:-$build}"
dev="${TOLMO_BENCH_DEV_BUILD:-$root/build/debug}"
baseline="${TOLMO_BENCH_BASELINE_INVOKE:-}"
work="${TOLMO_BENCH_DIR:-/tmp/tolmo-bench-updater}"
installs="${TOLMO_BENCH_INSTALLS:-9}"  # rounds of part 3
python=/usr/bin/python3
for program in nginx curl minisign "$python"; do
  command -v "$program" >/dev/null || { echo "bench/updater/limit: $program missing (tools/setup.sh)" >&2; exit 2; }
done
cmake --build "$build" --target tolmo_invoke >/dev/null
cmake --build "$dev" --target tolmo_invoke >/dev/null
invoke="$build/tools/tolmo-invoke"
dev_invoke="$dev/tools/tolmo-invoke"
mkdir -p "$work"

# --- the content: the shared base archive, an unsigned pinned catalogue ----
shared="$work/content/mac/1.0.0.base.zip"
if [[ ! -f $shared ]]; then
  echo "bench/updater/limit: generating $shared (once) ..."
  mkdir -p "$(dirname "$shared")"
  "$python" "$root/bench/zip/make_archive.py" "$shared.tmp"
  "$python" - "$shared.tmp" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "a") as z:
    names = [n for n in z.namelist() if not n.endswith("/")]
    z.writestr("manifest.txt", "".join(n + "\n" for n in names))
PY
  mv "$shared.tmp" "$shared"
fi
site="$work/limit-site"
mkdir -p "$site/content/mac" "$site/update"
ln -f "$shared" "$site/content/mac/1.0.0.base.zip" 2>/dev/null || cp "$shared" "$site/content/mac/1.0.0.base.zip"
printf '{"latestVersion":"1.0.0","currentBase":"1.0.0","versions":[{"version":"1.0.0","type":"base"}]}' \
  > "$site/content/version-history.json"
# Pinned (digest and size) but unsigned, so that every build reads it alike.
"$python" "$root/tools/publish/tolmo-publish-catalogue" "$site/content/version-history.json" >/dev/null

# --- the self-update: a key of the bench's own, a signed archive -----------
key="$work/limit-key"
if [[ ! -f $key/update.key ]]; then
  mkdir -p "$key"
  minisign -G -W -p "$key/update.pub" -s "$key/update.key" >/dev/null
fi
update_archive="$site/update/launcher.tar.gz"
if [[ ! -f $update_archive.minisig ]]; then
  head -c $((96 << 20)) /dev/urandom > "$update_archive"
  minisign -S -s "$key/update.key" -m "$update_archive" -x "$update_archive.minisig" \
    -t "$(printf 'version:9.0.0\tfile:launcher.tar.gz')" >/dev/null
fi

# --- https nginx with certificates of the demo services' kind ---------------
certs="$work/limit-certs"
read -r ca cert cert_key < <("$python" - "$root/tools/devserver" "$certs" <<'PY'
import sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from tolmo_devserver import certs
print(*certs.ensure_certificates(sys.argv[2]))
PY
)
# shellcheck source=bench/updater/nginx.sh
source "$root/bench/updater/nginx.sh"
nginx_tls="$cert $cert_key" start_nginx "$work/limit-nginx" "root $site;" /content/version-history.json
tls_pid=$nginx_pid
tls_url=$url
printf '{"version":"9.0.0","url":"%s/update/launcher.tar.gz","signature":"%s"}' \
  "$tls_url" "$(base64 -w0 "$update_archive.minisig")" > "$site/update/update.json"
nginx_tls="" start_nginx "$work/limit-nginx-plain" "root $site;" /content/version-history.json
plain_pid=$nginx_pid
plain_url=$url
game="$work/limit-game"
tmp="$work/limit-tmp"
cleanup() {
  kill "$tls_pid" "$plain_pid" 2>/dev/null || true
  rm -rf "$game" "$tmp"
}
trap cleanup EXIT

host_speed=$(curl -s --cacert "$ca" -o /dev/null -w '%{speed_download}' "$tls_url/content/mac/1.0.0.base.zip")
session=("$dev_invoke" --content-url "$tls_url/content" --content-pubkey "" --update-url "$tls_url/update"
  --update-pubkey "$(base64 -w0 "$key/update.pub")" --app-version 0.1.0 --ca-file "$ca"
  --keychain memory --session)
fresh() { rm -rf "$game" "$tmp" && mkdir -p "$tmp"; }

# --- 1. one download, 4 MB/s then 8 MB/s ------------------------------------
fresh
rate=$("$python" "$root/bench/updater/limit_session.py" rate "$game" "$tmp" -- "${session[@]}")
# --- 2. a self-update and a game download at once ----------------------------
fresh
shared_rate=$("$python" "$root/bench/updater/limit_session.py" shared "$game" "$tmp" -- "${session[@]}")

# --- 3. no cost without a limit --------------------------------------------------
out="$work/limit-out"
install="'$invoke' --content-url '$plain_url/content' download_update '{\"installDir\":\"$out\"}' > /dev/null"
high="printf '%s\n%s\n' '{\"cmd\":\"set_download_limit\",\"args\":{\"bytesPerSecond\":1e12}}' '{\"cmd\":\"download_update\",\"args\":{\"installDir\":\"$out\"}}' | '$invoke' --content-url '$plain_url/content' --session > /dev/null"
commands=(never-set "$install" set-far-above "$high")
if [[ -n $baseline ]]; then
  commands+=(baseline "'$baseline' --content-url '$plain_url/content' download_update '{\"installDir\":\"$out\"}' > /dev/null")
fi
"$invoke" --content-url "$plain_url/content" download_update "{\"installDir\":\"$out\"}" | tail -n 1 \
  | grep -qx '{"ok":null}' || { echo "bench/updater/limit: download_update failed" >&2; exit 1; }
# Interleaved rounds (each command once per round, after a warm-up round), so
# that a machine whose load drifts weighs on all of them alike.
"$python" - "$work/limit.json" "$out" "$installs" "${commands[@]}" <<'PY'
import json, resource, shutil, subprocess, sys, time
target, out, rounds, *pairs = sys.argv[1:]
commands = dict(zip(pairs[::2], pairs[1::2]))
times = {name: [] for name in commands}
cpu = {name: [] for name in commands}
def used():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime
for round in range(int(rounds) + 1):
    for name, command in commands.items():
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run(["sync"], check=True)
        started, before = time.monotonic(), used()
        subprocess.run(command, shell=True, check=True)
        if round:
            times[name].append(time.monotonic() - started)
            cpu[name].append(used() - before)
json.dump({"results": [{"command": n, "times": times[n], "cpu": cpu[n]} for n in commands]},
          open(target, "w"))
PY
rm -rf "$out"

"$python" - "$rate" "$shared_rate" "$work/limit.json" "$host_speed" <<'PY'
import json, statistics, sys
rate, shared = json.loads(sys.argv[1]), json.loads(sys.argv[2])
times = {r["command"]: statistics.median(r["times"]) for r in json.load(open(sys.argv[3]))["results"]}
host = float(sys.argv[4])
limit, raised = 4e6, 8e6
mb = lambda v: "%.2f MB/s" % (v / 1e6)
print("\nbench/updater limit (one budget for every download; bytes as they reach the files):")
print("  the host sends %s unlimited over https: %.0fx the limit" % (mb(host), host / limit))
print("  game download under 4 MB/s: 10 s average %s  ratio %.3f (goal: 0.95-1.05)"
      % (mb(rate["average"]), rate["average"] / limit))
w = rate["windows"]
print("    2 s windows (%d, sliding 0.5 s): %s to %s  ratios %.3f-%.3f (goal: 0.80-1.20)"
      % (len(w), mb(min(w)), mb(max(w)), min(w) / limit, max(w) / limit))
a = rate["raised_after"]
print("  raised to 8 MB/s mid-transfer: first second %s (ratio %.3f);"
      % (mb(rate["raised_first_second"]), rate["raised_first_second"] / raised))
print("    from 1 s after: %s average, 1 s windows %.3f-%.3f of 8 MB/s (goal: holds within 1 s)"
      % (mb(rate["raised_average"]), min(a) / raised, max(a) / raised))
print("  self-update and game download at once under 4 MB/s: sum %s  ratio %.3f (goal: 0.95-1.05)"
      % (mb(shared["sum"]), shared["sum"] / limit))
print("    shares: self-update %s, game %s" % (mb(shared["self-update"]), mb(shared["game"])))
results = json.load(open(sys.argv[3]))["results"]
runs = {r["command"]: r["times"] for r in results}
cpu = {r["command"]: statistics.median(r["cpu"]) for r in results}
spread = lambda name: "median %.2f s, min %.2f s, CPU %.2f s" % (
    times[name], min(runs[name]), cpu[name])
never, high = times["never-set"], times["set-far-above"]
print("  base install (%d rounds), no limit set: %s" % (len(runs["never-set"]), spread("never-set")))
print("    limit set far above the host: %s  ratio %.3f (CPU %.3f)"
      % (spread("set-far-above"), high / never, cpu["set-far-above"] / cpu["never-set"]))
if "baseline" in times:
    print("    a build without the limit:    %s  ratio %.3f (goal: <= 1.02; CPU %.3f)"
          % (spread("baseline"), never / times["baseline"], cpu["never-set"] / cpu["baseline"]))
else:
    print("    (TOLMO_BENCH_BASELINE_INVOKE unset: no build without the limit to compare with)")
PY
