#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Resume benchmark: a base install (the ~1 GiB archive of bench/updater/run.sh,
# pinned by a published catalogue, from nginx on loopback) is stopped once
# its archive file in the staging folder holds 90 % of the archive, then run
# again; stopped twice over: killed with SIGKILL (and run again by another
# process), and paused by the player (pause_download from a tolmo-invoke
# session that started download_update async, and download_update again in
# that session, as in the launcher: bench/updater/pause_session.py). For
# each prints the bytes the
# second run fetched (nginx's access log) against the archive's size (goal:
# <= 12 %), the second run's time against an uninterrupted install's (goal
# after a pause: <= 0.3), and whether the installed files are byte for byte
# and mode for mode those of the uninterrupted install. For the pause: how
# long pause_download took to resolve while the host sent at full speed
# (goal: <= 0.5 s) and when nginx saw the connection end (goal: <= 1 s).
#
#   bench/updater/resume.sh [BUILD_DIR]    (default build/release, else build/debug)
#
# TOLMO_BENCH_CUT sets the cut in percent (default 90). Work files go to
# $TOLMO_BENCH_DIR (default /tmp/tolmo-bench-updater), the archive is shared
# with run.sh and generated when missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/debug"
[[ -f $root/build/release/build.ninja ]] && build="$root/build/release"
build="${1:-$build}"
work="${TOLMO_BENCH_DIR:-/tmp/tolmo-bench-updater}"
cut_percent="${TOLMO_BENCH_CUT:-90}"
python=/usr/bin/python3
for program in nginx curl diff "$python"; do
  command -v "$program" >/dev/null || { echo "bench/updater/resume: $program missing (tools/setup.sh)" >&2; exit 2; }
done
cmake --build "$build" --target tolmo_invoke >/dev/null
invoke="$build/tools/tolmo-invoke"
mkdir -p "$work"

content="$work/resume-content"
archive="$content/mac/1.0.0.base.zip"
shared="$work/content/mac/1.0.0.base.zip"
if [[ ! -f $shared ]]; then
  echo "bench/updater/resume: generating $shared (once) ..."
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
mkdir -p "$content/mac"
ln -f "$shared" "$archive" 2>/dev/null || cp "$shared" "$archive"
printf '{"latestVersion":"1.0.0","currentBase":"1.0.0","versions":[{"version":"1.0.0","type":"base"}]}' \
  > "$content/version-history.json"
# Published with the archive's digest and size, which is what lets a run
# continue it; a development build trusts only catalogues signed with its
# own content key.
sign=()
[[ -f $build/content-key/development.key ]] && sign=(--sign "$build/content-key/development.key")
"$python" "$root/tools/publish/tolmo-publish-catalogue" "$content/version-history.json" "${sign[@]}" >/dev/null
size=$(stat -c %s "$archive")

# shellcheck source=bench/updater/nginx.sh
source "$root/bench/updater/nginx.sh"
prefix="$work/resume-nginx"
start_nginx "$prefix" "root $content;" /version-history.json \
  "log_format bytes '\$uri \$status \$body_bytes_sent \$msec'; access_log $prefix/access.log bytes;"
run_pid=
reference="$work/resume-reference"
resumed="$work/resume-game"
paused="$work/resume-paused"
cleanup() {
  [[ -n $run_pid ]] && kill -9 "$run_pid" 2>/dev/null || true
  kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$reference" "$resumed" "$paused"
}
trap cleanup EXIT

update_game() {
  "$invoke" --content-url "$url" download_update "{\"installDir\":\"$1\"}" | tail -n 1 | grep -qx '{"ok":null}'
}
seconds() { date +%s.%N; }

# Each timed run starts with nothing of an earlier one waiting to be
# written back (a player resumes seconds or days after a pause, not at
# once): its own sync is then of its own writes.
settle() { sync; }

# The uninterrupted install, timed.
rm -rf "$reference" "$resumed" "$paused"
settle
started=$(seconds)
update_game "$reference" || { echo "bench/updater/resume: the uninterrupted install failed" >&2; exit 1; }
clean_time=$("$python" -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$started" "$(seconds)")

# The run killed at the cut.
target=$((size * cut_percent / 100))
staged="$resumed/.patch_tmp/1.0.0.zip"
"$invoke" --content-url "$url" download_update "{\"installDir\":\"$resumed\"}" > /dev/null &
run_pid=$!
while :; do
  held=$(stat -c %s "$staged" 2>/dev/null || echo 0)
  (( held >= target )) && break
  kill -0 "$run_pid" 2>/dev/null || { echo "bench/updater/resume: the run ended before the cut" >&2; exit 1; }
  sleep 0.001
done
kill -9 "$run_pid"
wait "$run_pid" 2>/dev/null || true
run_pid=
kept=$(stat -c %s "$staged")

# The run that continues it.
: > "$prefix/access.log"
settle
started=$(seconds)
update_game "$resumed" || { echo "bench/updater/resume: the second run failed" >&2; exit 1; }
resume_time=$("$python" -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$started" "$(seconds)")
fetched=$(awk '$1 ~ /^\/mac\// { sum += $3 } END { print sum + 0 }' "$prefix/access.log")
requests=$(awk '$1 ~ /^\/mac\// { printf "%s%s", sep, $2; sep = "," }' "$prefix/access.log")

# Byte for byte and mode for mode (the launcher's marker aside).
listing() { (cd "$1" && find . -path ./.tolmo-install -prune -o -printf '%P %y %m\n' | sort); }
same_as_reference() {
  if diff -q <(listing "$reference") <(listing "$1") >/dev/null &&
    diff -r --no-dereference -x .tolmo-install "$reference" "$1" >/dev/null; then
    echo yes
  else
    echo no
  fi
}
same=$(same_as_reference "$resumed")
rm -rf "$resumed"

# The run paused at the cut, and the run that continues it.
: > "$prefix/access.log"
pause=$("$python" "$root/bench/updater/pause_session.py" "$paused" "$size" "$cut_percent" \
  "$prefix/access.log" -- "$invoke" --content-url "$url")
pause_same=$(same_as_reference "$paused")

"$python" - "$size" "$kept" "$fetched" "$requests" "$clean_time" "$resume_time" "$same" \
  "$pause" "$pause_same" <<'PY'
import json, sys
size, kept, fetched = (int(v) for v in sys.argv[1:4])
requests, clean, resumed, same = sys.argv[4], float(sys.argv[5]), float(sys.argv[6]), sys.argv[7]
pause, pause_same = json.loads(sys.argv[8]), sys.argv[9]
host_end = pause["host_end"]
pause_fetched, pause_requests = pause["fetched"], pause["requests"]
pause_resumed = pause["resumed_seconds"]

def report(how, kept, fetched, requests, resumed, same, goal):
    print("\nbench/updater resume (%s once the archive file held %.1f %% of %.2f GB):"
          % (how, 100.0 * kept / size, size / 1e9))
    print("  second run fetched %d bytes (answers %s): %.2f %% of the archive (goal: <= 12 %%)"
          % (fetched, requests, 100.0 * fetched / size))
    print("  second run %.2f s against an uninterrupted install %.2f s  ratio %.2f%s"
          % (resumed, clean, resumed / clean, goal))
    print("  installed files byte for byte and mode for mode those of the uninterrupted install: %s"
          % same)

report("killed", kept, fetched, requests, resumed, same, "")
report("paused", pause["kept"], pause_fetched, pause_requests, pause_resumed, pause_same,
       " (goal: <= 0.30)")
print("  pause_download resolved %.3f s after it was sent (goal: <= 0.5 s), the download: %s"
      % (pause["resolved"] - pause["sent"], json.dumps(pause["download"])))
print("  nginx saw the paused transfer end %.3f s after the pause was sent (goal: <= 1 s)"
      % (host_end - pause["sent"]))
PY
[[ $same == yes && $pause_same == yes ]]
