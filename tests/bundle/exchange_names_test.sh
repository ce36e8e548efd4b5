#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The launcher's --exchange-names mode, which the per-user install script
# runs to swap bundles: it trades two folders' names and starts no window
# (no display is set here), and says why it cannot.
set -euo pipefail
launcher=$1/Contents/MacOS/Launcher
work=$(mktemp -d "${TMPDIR:-/tmp}/tolmo-exchange-mode-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/new" "$work/old"
echo 2 >"$work/new/version"
echo 1 >"$work/old/version"
env -u DISPLAY -u WAYLAND_DISPLAY "$launcher" --exchange-names "$work/new" "$work/old"
[[ $(<"$work/old/version") == 2 && $(<"$work/new/version") == 1 ]] || { echo "names not traded"; exit 1; }
status=0
err=$("$launcher" --exchange-names "$work/new" "$work/absent" 2>&1) || status=$?
[[ $status == 1 && $err == *"No such file or directory (os error 2)"* ]] || { echo "status $status: $err"; exit 1; }
status=0
"$launcher" --exchange-names "$work/new" 2>/dev/null || status=$?
[[ $status == 2 ]] || { echo "a wrong argument count gave status $status"; exit 1; }
echo "exchange mode ok"
