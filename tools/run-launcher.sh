#!/usr/bin/env bash
# Starts the local demo services, then the development launcher against them.
# Without a display, the launcher runs under Xvfb on a private session bus,
# a screenshot of its window alone is written to $BUILD/screenshot.png, and
# every process the run started is ended before the script returns (so that
# `make run | tail` returns too).
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
build=${1:-build/debug}
launcher="$build/Tolmo Launcher.app/Contents/MacOS/Launcher"
screenshot="$build/screenshot.png"
window_title=Tolmo

# --- the window under Xvfb (this script again, run by xvfb-run) --------------
if [[ ${1:-} == --under-xvfb ]]; then
  build=$2 launcher="$build/Tolmo Launcher.app/Contents/MacOS/Launcher" screenshot="$build/screenshot.png"
  bus_dir=$(mktemp -d)
  pids=()
  cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$bus_dir"
  }
  trap cleanup EXIT
  # A session bus of the run's own, ended with it: whatever is started on it
  # by activation (keyring, settings) sees it close.
  dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$bus_dir/address" \
    </dev/null >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $bus_dir/address ]] && break; sleep 0.05; done
  [[ -s $bus_dir/address ]] || { echo "run-launcher: the private session bus did not start" >&2; exit 1; }
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$bus_dir/address")
  export DBUS_SESSION_BUS_ADDRESS
  # Accessibility stays off on the private display. NO_AT_BRIDGE keeps GTK's
  # bridge out of the launcher; WebKit still asks the session bus for an
  # accessibility bus to hand the web process (which starts at-spi-bus-launcher,
  # its own bus daemon and the registry) unless AT_SPI_BUS_ADDRESS names one.
  # It names one that does not exist: the web process says once that it cannot
  # connect, and nothing is started.
  export NO_AT_BRIDGE=1 AT_SPI_BUS_ADDRESS="unix:path=$bus_dir/no-accessibility-bus"
  "$launcher" &
  launcher_pid=$!
  pids=("$launcher_pid" "${pids[@]}")  # the launcher ends before its bus
  window=
  for _ in $(seq 300); do
    window=$(xwininfo -name "$window_title" 2>/dev/null | awk '/^xwininfo: Window id:/ {print $4}') || true
    [[ -n $window ]] && break
    kill -0 "$launcher_pid" 2>/dev/null || { echo "run-launcher: the launcher exited early" >&2; exit 1; }
    sleep 0.1
  done
  [[ -n $window ]] || { echo "run-launcher: no window titled \"$window_title\" appeared" >&2; exit 1; }
  sleep "${TOLMO_SCREENSHOT_DELAY:-5}"  # the page's first paint after the window maps
  import -window "$window" "$screenshot"
  geometry=$(xwininfo -id "$window" | awk '/Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4}
    /Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h "+" x "+" y}')
  echo "window \"$window_title\" ($window) at ${geometry} on a ${TOLMO_XVFB_SCREEN%x*} screen"
  exit 0
fi

# Every process of this run carries this mark in its environment, even one
# that leaves our process tree (a daemon started by D-Bus activation); the
# last step ends any that are still there.
TOLMO_RUN_MARK="run-launcher-$$-$RANDOM$RANDOM"
export TOLMO_RUN_MARK
source tools/lib/marked-processes.sh
end_leftovers() {
  local left=() pid deadline=$((SECONDS + 10))
  while :; do  # the web view's helpers end on their own once the launcher is gone
    mapfile -t left < <(marked_processes TOLMO_RUN_MARK)
    ((${#left[@]})) || return 0
    ((SECONDS < deadline)) || break
    sleep 0.2
  done
  for pid in "${left[@]}"; do
    echo "run-launcher: ending a leftover process $pid ($(cat /proc/"$pid"/comm 2>/dev/null))" >&2
    kill -KILL "$pid" 2>/dev/null || true
  done
}

state="$build/devserver"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  end_leftovers
}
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
  "$launcher" || exit $?
  exit 0
fi

export TOLMO_XVFB_SCREEN=1280x800x24
rm -f "$screenshot"
xvfb-run --auto-servernum --server-args="-screen 0 $TOLMO_XVFB_SCREEN -nolisten tcp" \
  "$self" --under-xvfb "$build" &
pids+=($!)
wait "${pids[-1]}" || { echo "run-launcher: the run under Xvfb failed" >&2; exit 1; }
echo "no display: the launcher ran under Xvfb; screenshot of its window: $(realpath "$screenshot")"
