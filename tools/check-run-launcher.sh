#!/usr/bin/env bash
# Runs the launcher as `make run | tail -n 3` does on a machine without a
# display (tools/run-launcher.sh), and checks that the pipe returns by
# itself, that the screenshot is of the window alone (900 x 560), and that
# no process of the run is left behind, without relying on the run's own
# last-resort clean-up.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
screenshot="$build/screenshot.png"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every process of the run inherits this mark, including daemons that leave
# the process tree; it is how leftovers are found afterwards.
TOLMO_CHECK_RUN_MARK="check-run-$$-$RANDOM$RANDOM"
export TOLMO_CHECK_RUN_MARK
source tools/lib/marked-processes.sh

failures=()
rm -f "$screenshot"
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  timeout 300 bash -c 'tools/run-launcher.sh "$1" 2>"$2" | tail -n 3 >"$3"' \
  _ "$build" "$work/stderr" "$work/tail"
status=$?
echo "--- the run's last lines:"
cat "$work/tail"
((status == 0)) || failures+=("the run failed or did not return (status $status); its errors: $(tail -n 5 "$work/stderr")")
if grep -q 'leftover process' "$work/stderr"; then
  failures+=("the run had to end processes that outlived it: $(grep 'leftover process' "$work/stderr" | tr '\n' ' ')")
fi

if [[ -f $screenshot ]]; then
  size=$(identify -format '%wx%h' "$screenshot")
  [[ $size == 900x560 ]] || failures+=("the screenshot is $size, not the window's 900x560")
else
  failures+=("no screenshot at $screenshot")
fi

mapfile -t left < <(marked_processes TOLMO_CHECK_RUN_MARK)
if ((${#left[@]})); then
  names=()
  for pid in "${left[@]}"; do names+=("$pid:$(cat /proc/"$pid"/comm 2>/dev/null)"); done
  failures+=("processes of the run still alive: ${names[*]}")
  kill -KILL "${left[@]}" 2>/dev/null  # leave the machine clean for the next layer
fi

if ((${#failures[@]})); then
  printf 'check-run-launcher: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "check-run-launcher: the run returned, left nothing behind, screenshot $size"
