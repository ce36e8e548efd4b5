#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Resume benchmark: a base install (the ~1 GiB archive of bench/updater/run.sh,
# pinned by a published catalogue, from nginx on loopback) is killed with
# SIGKILL once its archive file in the staging folder holds 90 % of the
# archive, then run again. Prints the bytes the second run fetched (nginx's
# access log) against the archive's size (goal: <= 12 %), the second run's
# time against an uninterrupted install's, and whether the installed files
# are byte for byte and mode for mode those of the uninterrupted install.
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
  "log_format bytes '\$uri \$status \$body_bytes_sent'; access_log $prefix/access.log bytes;"
run_pid=
reference="$work/resume-reference"
resumed="$work/resume-game"
cleanup() {
  [[ -n $run_pid ]] && kill -9 "$run_pid" 2>/dev/null || true
  kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$reference" "$resumed"
}
trap cleanup EXIT

update_game() {
  "$invoke" --content-url "$url" download_update "{\"installDir\":\"$1\"}" | tail -n 1 | grep -qx '{"ok":null}'
}
seconds() { date +%s.%N; }

# The uninterrupted install, timed.
rm -rf "$reference" "$resumed"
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
started=$(seconds)
update_game "$resumed" || { echo "bench/updater/resume: the second run failed" >&2; exit 1; }
resume_time=$("$python" -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$started" "$(seconds)")
fetched=$(awk '$1 ~ /^\/mac\// { sum += $3 } END { print sum + 0 }' "$prefix/access.log")
requests=$(awk '$1 ~ /^\/mac\// { printf "%s%s", sep, $2; sep = "," }' "$prefix/access.log")

# Byte for byte and mode for mode (the launcher's marker aside).
listing() { (cd "$1" && find . -path ./.tolmo-install -prune -o -printf '%P %y %m\n' | sort); }
same=no
if diff -q <(listing "$reference") <(listing "$resumed") >/dev/null &&
  diff -r --no-dereference -x .tolmo-install "$reference" "$resumed" >/dev/null; then
  same=yes
fi

"$python" - "$size" "$kept" "$fetched" "$requests" "$clean_time" "$resume_time" "$same" <<'PY'
import sys
size, kept, fetched = (int(v) for v in sys.argv[1:4])
requests, clean, resumed, same = sys.argv[4], float(sys.argv[5]), float(sys.argv[6]), sys.argv[7]
print("\nbench/updater resume (killed once the archive file held %.1f %% of %.2f GB):"
      % (100.0 * kept / size, size / 1e9))
print("  second run fetched %d bytes (answers %s): %.2f %% of the archive (goal: <= 12 %%)"
      % (fetched, requests, 100.0 * fetched / size))
print("  second run %.2f s against an uninterrupted install %.2f s  ratio %.2f"
      % (resumed, clean, resumed / clean))
print("  installed files byte for byte and mode for mode those of the uninterrupted install: %s"
      % same)
PY
[[ $same == yes ]]
