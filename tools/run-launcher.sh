#!/usr/bin/env bash
# Starts the local demo services, then the development launcher against them.
# Without a display, the launcher runs under Xvfb and a screenshot of its
# window is written to $BUILD/screenshot.png.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
launcher="$build/Tolmo Launcher.app/Contents/MacOS/Launcher"
state="$build/devserver"
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

if [[ -x tools/devserver/tolmo-devserver ]]; then
  mkdir -p "$state"
  tools/devserver/tolmo-devserver --state-dir "$state" > "$state/devserver.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '"ready"' "$state/devserver.log" 2>/dev/null && break
    sleep 0.1
  done
  echo "demo services: $(grep '"ready"' "$state/devserver.log" || echo 'not ready, see '"$state/devserver.log")"
fi

if [[ -n ${DISPLAY:-} ]]; then
  "$launcher"
  exit $?
fi

screenshot="$build/screenshot.png"
export NO_AT_BRIDGE=1  # no accessibility bus on a private display
xvfb-run --auto-servernum --server-args="-screen 0 1280x800x24 -nolisten tcp" bash -c '
  launcher=$1 screenshot=$2
  dbus-run-session -- "$launcher" &
  pid=$!
  sleep "${TOLMO_SCREENSHOT_DELAY:-6}"
  import -window root "$screenshot"
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
' _ "$launcher" "$screenshot"
echo "no display: the launcher ran under Xvfb; screenshot written to $screenshot"
