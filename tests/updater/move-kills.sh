#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Kills the install folder move (tolmo-invoke move_install, SIGKILL) at
# random moments, then checks what it left and runs it again:
#
#   - before the switch the game must be whole in the old folder (a working
#     folder beside the new one may stay), after it whole in the new one,
#     and every file still in the old one must be the game's own, unchanged;
#   - the whole copy must pass verify_install, and the player's save must be
#     in it;
#   - the rerun (of a move killed before its end) must finish the move: the
#     game whole in the new folder, nothing left of the old one, no working
#     folder; a move that ended before the kill must have left no old folder.
#
#   tests/updater/move-kills.sh [TRIALS] [BUILD]   (default 100, build/debug)
#
# The new folder is on a tmpfs mounted for the run (root only), so that the
# move copies; without root the move is a rename, and the check says so.
# Work files go to a fresh folder under TMPDIR, removed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
trials="${1:-100}"
build="${2:-$root/build/debug}"
invoke="$build/tools/tolmo-invoke"
[[ -x $invoke ]] || { echo "move-kills: $invoke missing (make build)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tolmo-move-kills-XXXXXX")
master="$work/game" from="$work/old/Tolmo" disk="$work/disk" to="$work/disk/new/Tolmo"
cleanup() {
  mountpoint -q "$disk" && umount "$disk"
  rm -rf "$work"
}
trap cleanup EXIT
/usr/bin/python3 "$root/bench/updater/make_move_game.py" "$master" 10
mkdir -p "$disk"
if mount -t tmpfs -o size=1g tmpfs "$disk" 2>/dev/null; then
  echo "move-kills: moving to a tmpfs (a copy)"
else
  echo "move-kills: no tmpfs could be mounted; moving on one file system (a rename)"
fi

move() { "$invoke" move_install "{\"from\":\"$from\",\"to\":\"$to\"}"; }
whole() { # DIR: exactly the game, the note of an unfinished move aside
  diff -r --no-dereference -x .tolmo-move "$master" "$1" >/dev/null 2>&1
}
game_files_only() { # DIR: whatever is left is the game's, unchanged
  [[ ! -e $1 ]] && return 0
  (cd "$1" && find . ! -type d -print0) | while IFS= read -r -d '' entry; do
    if [[ -L $1/$entry ]]; then
      [[ $(readlink "$1/$entry") == "$(readlink "$master/$entry")" ]] || return 1
    else
      cmp -s "$1/$entry" "$master/$entry" || { echo "  differs: $entry" >&2; return 1; }
    fi
  done
}
verified() { # DIR
  "$invoke" verify_install "{\"installDir\":\"$1\"}" | tail -n 1 | grep -q '"damaged":\[\]'
}

fresh() {
  rm -rf "$work/old" "$disk/new" "$disk/.new.tolmo-move"
  mkdir -p "$work/old"
  cp -a "$master" "$from"
}
# The kills fall within 1.2 times the fastest of five moves (the game's
# files in the page cache), so that most land while a move runs.
took=0
for attempt in 1 2 3 4 5; do
  fresh
  start=$(date +%s%N)
  move >/dev/null
  elapsed=$((($(date +%s%N) - start) / 1000))
  if ((took == 0 || elapsed < took)); then took=$elapsed; fi
done
whole "$to" || { echo "move-kills: an uninterrupted move went wrong" >&2; exit 1; }
echo "move-kills: one move takes $((took / 1000)) ms; $trials kills within $((took * 12 / 10000)) ms"

failures=0 before=0 after=0 finished=0
for ((trial = 1; trial <= trials; trial++)); do
  fresh
  delay_us=$((RANDOM * 32768 + RANDOM))
  delay_us=$((delay_us % (took * 12 / 10 + 1)))
  # The program itself in the background, not a shell around it, so that
  # the kill reaches it.
  "$invoke" move_install "{\"from\":\"$from\",\"to\":\"$to\"}" >/dev/null 2>&1 &
  pid=$!
  sleep "$(printf '%d.%06d' $((delay_us / 1000000)) $((delay_us % 1000000)))"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true

  problem=""
  # Until the switch the new folder is the empty one the move holds.
  if [[ -d $to && -n $(ls -A "$to") ]]; then
    if [[ -e $to/.tolmo-move ]]; then after=$((after + 1)); else finished=$((finished + 1)); fi
    whole "$to" || problem="the new folder is not whole after the switch"
    game_files_only "$from" || problem="${problem:+$problem; }the old folder holds a file that is not the game's"
    [[ -n $problem ]] || verified "$to" || problem="the new folder does not verify"
  else
    before=$((before + 1))
    whole "$from" || problem="the old folder is not whole before the switch"
    [[ -n $problem ]] || verified "$from" || problem="the old folder does not verify"
  fi
  if [[ -z $problem && -e $to/version.txt && ! -e $to/.tolmo-move ]]; then
    [[ ! -e $from ]] || problem="the move ended and left the old folder"
  elif [[ -z $problem ]]; then
    if ! rerun=$(move 2>&1 | tail -n 1) || [[ $rerun != '{"ok":null}' ]]; then
      problem="the rerun failed: $rerun"
    elif ! whole "$to" || [[ -e $from || -e $to/.tolmo-move || -e $disk/new/.Tolmo.tolmo-move ]]; then
      problem="the rerun did not finish the move"
    fi
  fi
  if [[ -n $problem ]]; then
    failures=$((failures + 1))
    echo "move-kills: trial $trial (killed after ${delay_us} us): $problem" >&2
    if [[ -n ${TOLMO_KEEP_FAILED:-} ]]; then
      trap - EXIT
      echo "move-kills: left as it was in $work" >&2
      exit 1
    fi
  fi
done
echo "move-kills: $trials kills: $before before the switch, $after after it, $finished after the end;" \
  "$failures failed"
((failures == 0))
