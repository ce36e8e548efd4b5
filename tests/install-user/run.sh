#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The per-user install script (tools/install-user.sh) against small bundle
# archives made here: the layout an install writes and an uninstall removes,
# what it refuses (root, paths the desktop cannot use), installs that fail
# before or after the swap, installs running at once, a noexec TMPDIR, a
# loose umask, an archive name with a colon. Needs no build.
#
# Run as root (as the tests run here), it runs the script as an unprivileged
# player (setpriv, uid and gid 65534) and checks that root itself is
# refused; run as anyone else, it runs the script as that user and skips the
# cases that need root (the refusal, a noexec mount).

# The `bash -c` programs below expand their own arguments.
# shellcheck disable=SC2016
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
script=$root/tools/install-user.sh
readonly bundle_name="Tolmo Launcher.app"
readonly identifier=com.tolmo.launcher

work=$(mktemp -d "${TMPDIR:-/tmp}/tolmo-install-user-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
mkdir "$work/archives"

# The command words that run a command as the player.
if ((EUID == 0)); then
  player_id=65534
  as_player=(setpriv --reuid="$player_id" --regid="$player_id" --clear-groups --)
else
  player_id=$EUID
  as_player=()
fi

# ---------------------------------------------------------------- fixtures

# A bundle archive in $work/archives/NAME.tar.gz whose files name VERSION.
# Options: --without-icon FILE leaves out one icon; --loose gives folders
# mode 0777 and files 0666 (0777 for the executable), as an archive packed
# under a careless umask would have them; --launcher PROGRAM takes that
# program for the launcher instead of /bin/true.
make_archive() {
  local name=$1 version=$2 without="" loose=0 launcher=/bin/true
  shift 2
  while (($#)); do
    case $1 in
      --without-icon) without=$2 && shift ;;
      --loose) loose=1 ;;
      --launcher) launcher=$2 && shift ;;
    esac
    shift
  done
  local src=$work/src/$name
  local bundle=$src/$bundle_name
  mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Resources/icons"
  cp "$launcher" "$bundle/Contents/MacOS/Launcher"
  printf 'version %s\n' "$version" >"$bundle/Contents/Info.plist"
  local icon
  for icon in 32x32.png 128x128.png 128x128@2x.png; do
    [[ $icon == "$without" ]] || printf 'icon %s %s\n' "$icon" "$version" >"$bundle/Contents/Resources/icons/$icon"
  done
  if ((loose)); then
    find "$bundle" -type d -exec chmod 0777 {} +
    find "$bundle" -type f -exec chmod 0666 {} +
    chmod 0777 "$bundle/Contents/MacOS/Launcher"
  else
    find "$bundle" -type d -exec chmod 0755 {} +
    find "$bundle" -type f -exec chmod 0644 {} +
    chmod 0755 "$bundle/Contents/MacOS/Launcher"
  fi
  tar -C "$src" --owner=0 --group=0 --numeric-owner -czf "$work/archives/$name.tar.gz" "$bundle_name"
  chmod 0644 "$work/archives/$name.tar.gz"
}

make_archive v1 1.0.0
make_archive v2 2.0.0
make_archive no-icon 2.0.0 --without-icon 128x128@2x.png
make_archive loose 2.0.0 --loose

# A stand-in launcher with the real one's --exchange-names mode, made with
# the C compiler when there is one. Set TOLMO_TEST_KILL_AFTER_EXCHANGE to a
# file's path, and the first exchange while that file exists kills the
# caller (the script) right after it, as a kill -9 would.
exchanger=""
if command -v cc >/dev/null; then
  cat >"$work/exchanger.c" <<'EOF'
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char** argv) {
  if (argc != 4 || strcmp(argv[1], "--exchange-names") != 0) return 0;
  if (renameat2(AT_FDCWD, argv[2], AT_FDCWD, argv[3], RENAME_EXCHANGE) != 0) return 1;
  const char* kill_file = getenv("TOLMO_TEST_KILL_AFTER_EXCHANGE");
  if (kill_file && unlink(kill_file) == 0) kill(getppid(), SIGKILL);
  return 0;
}
EOF
  if cc -o "$work/exchanger" "$work/exchanger.c" 2>"$work/cc-err"; then
    exchanger=$work/exchanger
    make_archive x1 1.0.0 --launcher "$exchanger"
    make_archive x2 2.0.0 --launcher "$exchanger"
  fi
fi

# A mv that, while the file $TOLMO_TEST_KILL_AT_MV exists, kills the caller
# (the script) right after a move with $TOLMO_TEST_BUNDLE on either side.
# Flag files live in $work/flags, which the player may write.
mkdir -p "$work/killing-mv" "$work/flags"
cat >"$work/killing-mv/mv" <<'EOF'
#!/bin/bash
/bin/mv "$@" || exit
for arg; do
  if [[ $arg == "$TOLMO_TEST_BUNDLE" ]] && rm "$TOLMO_TEST_KILL_AT_MV" 2>/dev/null; then
    kill -KILL "$PPID"
  fi
done
EOF
chmod 0755 "$work/killing-mv" "$work/killing-mv/mv"
chmod 0777 "$work/flags"

# A fresh home for the player, at $work/NAME (which may hold any byte).
new_home() {
  local home=$work/$1
  mkdir -p "$home"
  chown "$player_id:$player_id" "$home"
  printf '%s' "$home"
}

# Runs the script as the player, with HOME=$1 and no XDG overrides; further
# NAME=VALUE words before the script's arguments go into its environment.
# Leaves status, out and err.
run_script() {
  local home=$1
  shift
  local env_words=()
  while [[ ${1:-} =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
    env_words+=("$1")
    shift
  done
  run_as "${as_player[@]}" env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$home" "${env_words[@]}" bash "$script" "$@"
}

run_as() {
  status=0
  # A run killed on purpose is no news: bash's word of it goes nowhere.
  "$@" >"$work/out" 2>"$work/err" &
  { wait $!; } 2>/dev/null || status=$?
  out=$(<"$work/out")
  err=$(<"$work/err")
}

# Every entry below a folder with its type and mode, and every file's bytes:
# two trees with the same snapshot are the same install.
snapshot() {
  (
    cd "$1" || exit 1
    find . -printf '%p %y %m\n' | LC_ALL=C sort
    find . -type f -exec md5sum {} + | LC_ALL=C sort -k2
  )
}

# ---------------------------------------------------------------- checks

fail() {
  printf '    %s\n' "$@"
  [[ -z ${status:-} ]] || printf '    status: %s\n    stdout: %s\n    stderr: %s\n' "$status" "$out" "$err"
  exit 1
}
expect_status() { [[ $status == "$1" ]] || fail "expected status $1"; }
expect_err() { [[ $err =~ $1 ]] || fail "expected the error text to match: $1"; }
expect_same() { [[ $1 == "$2" ]] || fail "$3" "$(diff <(printf '%s\n' "$1") <(printf '%s\n' "$2"))"; }
expect_empty() { [[ -z $(find "$1" -mindepth 1 -print -quit) ]] || fail "$2" "$(find "$1" -mindepth 1)"; }

# What an install of archive SOURCE into DATA must have written.
expect_installed() {
  local data=$1 source=$2
  local bundle=$data/tolmo-launcher/$bundle_name
  expect_same "$(snapshot "$bundle")" "$(snapshot "$work/src/$source/$bundle_name")" "the bundle is not the archive's"
  expect_same "$(ls -A "$data/tolmo-launcher")" "$bundle_name" "more than the bundle beside it"
  local size from
  for size in 32 128 256; do
    case $size in
      32) from=32x32.png ;;
      128) from=128x128.png ;;
      256) from=128x128@2x.png ;;
    esac
    cmp -s "$bundle/Contents/Resources/icons/$from" "$data/icons/hicolor/${size}x$size/apps/$identifier.png" ||
      fail "the ${size}px icon is not the bundle's"
  done
  local entry=$data/applications/$identifier.desktop
  grep -qxF "Exec=\"$bundle/Contents/MacOS/Launcher\"" "$entry" || [[ $bundle == *[\"\$\`\\]* ]] ||
    fail "the entry does not start the bundle" "$(cat "$entry")"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" >/dev/null || fail "the entry does not validate" "$(desktop-file-validate "$entry")"
  fi
}

# ---------------------------------------------------------------- cases

case_installs_replaces_and_uninstalls() {
  # Quotes, a dollar, a backslash and a non-ASCII letter: all fine for the desktop.
  local home
  home=$(new_home "Jo's \"\$HOME\" \\ é")
  local data=$home/.local/share
  run_script "$home" "$work/archives/v1.tar.gz"
  expect_status 0
  expect_installed "$data" v1
  run_script "$home" "$work/archives/v2.tar.gz"
  expect_status 0
  expect_installed "$data" v2
  expect_same "$(cd "$home" && find . -name '.*' ! -name . | sort)" "./.local" "leftovers of the install"
  run_script "$home" --uninstall
  expect_status 0
  expect_same "$(cd "$home" && find . | sort)" "$(printf '.\n./.local\n./.local/share')" "the uninstall left more than the folders that were made for it"
}

case_root_is_refused() {
  local home
  home=$(new_home root-home)
  local arg
  for arg in "$work/archives/v1.tar.gz" --uninstall; do
    run_as env -u XDG_DATA_HOME -u TOLMO_INSTALL_AS_ROOT_FOR_TESTS HOME="$home" bash "$script" "$arg"
    expect_status 1
    expect_err 'not as root'
    expect_empty "$home" "root changed the home"
  done
}

case_refuses_paths_the_desktop_cannot_use() {
  local home cwd
  # A home whose name is not UTF-8: GLib refuses an entry that names it.
  home=$(new_home $'latin1-\xe9')
  run_script "$home" "$work/archives/v1.tar.gz"
  expect_status 1
  expect_err 'UTF-8'
  expect_empty "$home" "an install went into the non-UTF-8 home"

  # A relative HOME: the entry would name a path relative to nothing.
  cwd=$(new_home cwd)
  run_as "${as_player[@]}" bash -c 'cd "$1" && shift && exec env -u XDG_DATA_HOME HOME=relative-home "$@"' \
    _ "$cwd" bash "$script" "$work/archives/v1.tar.gz"
  expect_status 1
  expect_err 'HOME .*absolute'
  expect_empty "$cwd" "an install went below the working folder"

  # XDG_DATA_HOME with a trailing line break names another folder than the one without it.
  home=$(new_home xdg-home)
  run_script "$home" XDG_DATA_HOME="$home/data"$'\n' "$work/archives/v1.tar.gz"
  expect_status 1
  expect_err 'XDG_DATA_HOME.*line break'
  expect_empty "$home" "an install went into a folder the desktop does not read"
}

case_umask_000_makes_no_writable_folder() {
  local home
  home=$(new_home umask-home)
  chmod 0755 "$home"
  # The loose archive on top: modes come from the install, not the archive.
  run_as bash -c 'umask 000 && exec "$@"' _ "${as_player[@]}" env -u XDG_DATA_HOME HOME="$home" bash "$script" "$work/archives/loose.tar.gz"
  expect_status 0
  local odd
  odd=$(find "$home" \( -type d ! -perm 0755 \) -o \( -type f ! -perm 0644 ! -perm 0755 \))
  [[ -z $odd ]] || fail "folders not 0755 or files not 0644/0755:" "$(find "$home" -printf '%m %p\n')"
  [[ $(stat -c %a "$home/.local/share/tolmo-launcher/$bundle_name/Contents/MacOS/Launcher") == 755 ]] ||
    fail "the launcher is not 0755"
}

case_failure_before_the_swap_changes_nothing() {
  local home
  home=$(new_home before-swap-home)
  run_script "$home" "$work/archives/v1.tar.gz"
  expect_status 0
  local before
  before=$(snapshot "$home")
  run_script "$home" "$work/archives/no-icon.tar.gz"
  expect_status 1
  expect_err 'icons/128x128@2x\.png'
  expect_same "$(snapshot "$home")" "$before" "the failed install changed the home"
}

# Both ways of swapping: two renames (a launcher without the exchange mode)
# and the exchange (traded back).
case_failure_after_the_swap_puts_the_old_launcher_back() {
  local kind
  for kind in v ${exchanger:+x}; do
    failure_after_the_swap "$kind"
  done
}

failure_after_the_swap() {
  local kind=$1 home
  home=$(new_home "after-swap-home-$kind")
  run_script "$home" "$work/archives/${kind}1.tar.gz"
  expect_status 0
  local before
  before=$(snapshot "$home")
  # A rename onto the desktop entry fails once (as on an I/O error), after
  # the bundle and the icons have been replaced.
  local shim=$work/failing-mv-$kind
  mkdir -p "$shim"
  cat >"$shim/mv" <<EOF
#!/bin/bash
if [[ \${!#} == */applications/$identifier.desktop && ! -e "$shim/failed" ]]; then
  : >"$shim/failed"
  echo "mv: cannot move: Input/output error" >&2
  exit 1
fi
exec /bin/mv "\$@"
EOF
  chmod -R a+rwX "$shim"
  chmod 0755 "$shim/mv"
  run_script "$home" PATH="$shim:$PATH" "$work/archives/${kind}2.tar.gz"
  expect_status 1
  [[ -e $shim/failed ]] || fail "the entry was never renamed into place"
  expect_same "$(snapshot "$home")" "$before" "the failed install did not put the old launcher back"
}

case_concurrent_installs_keep_one_whole_bundle() {
  local home
  home=$(new_home concurrent-home)
  local data=$home/.local/share
  run_script "$home" "$work/archives/v1.tar.gz"
  expect_status 0
  local round i pids statuses
  for round in 1 2 3; do
    pids=()
    for i in 1 2 3 4 5 6; do
      "${as_player[@]}" env -u XDG_DATA_HOME HOME="$home" bash "$script" "$work/archives/v$((i % 2 + 1)).tar.gz" \
        >"$work/out-$i" 2>&1 &
      pids+=($!)
    done
    statuses=()
    for i in "${!pids[@]}"; do
      status=0
      wait "${pids[$i]}" || status=$?
      statuses+=("$status")
    done
    [[ ${statuses[*]} == "0 0 0 0 0 0" ]] || fail "statuses ${statuses[*]}" "$(cat "$work"/out-*)"
    local installed
    installed=$(snapshot "$data/tolmo-launcher/$bundle_name")
    [[ $installed == "$(snapshot "$work/src/v1/$bundle_name")" || $installed == "$(snapshot "$work/src/v2/$bundle_name")" ]] ||
      fail "round $round left a bundle that is neither archive's:" "$installed"
    expect_same "$(ls -A "$data/tolmo-launcher")" "$bundle_name" "round $round left more than the bundle beside it"
  done
}

# The launcher's self-update replaces the bundle under a lock on
# ".Tolmo Launcher.app.lock" beside it; a reinstall waits for it.
case_install_waits_for_a_self_update_at_work() {
  local home
  home=$(new_home self-update-home)
  local data=$home/.local/share
  run_script "$home" "$work/archives/v1.tar.gz"
  expect_status 0
  local lock=$data/tolmo-launcher/.$bundle_name.lock
  "${as_player[@]}" flock "$lock" sleep 3 &
  local holder=$!
  sleep 0.5
  "${as_player[@]}" env -u XDG_DATA_HOME HOME="$home" bash "$script" "$work/archives/v2.tar.gz" >"$work/out-wait" 2>&1 &
  local installer=$!
  sleep 1.5
  kill -0 "$installer" 2>/dev/null || fail "the install did not wait for the lock" "$(cat "$work/out-wait")"
  expect_same "$(snapshot "$data/tolmo-launcher/$bundle_name")" "$(snapshot "$work/src/v1/$bundle_name")" "the bundle changed under the lock"
  wait "$holder"
  status=0
  wait "$installer" || status=$?
  out=$(<"$work/out-wait") err=""
  expect_status 0
  [[ $out == *"waiting for another install"* ]] || fail "no word of the wait"
  rm -f -- "$lock"
  expect_installed "$data" v2
}

case_archive_name_with_a_colon_is_a_local_file() {
  local home
  home=$(new_home colon-home)
  cp "$work/archives/v1.tar.gz" "$work/archives/a:b.tar.gz"
  run_as "${as_player[@]}" bash -c 'cd "$1" && shift && exec "$@"' _ "$work/archives" \
    env -u XDG_DATA_HOME HOME="$home" bash "$script" a:b.tar.gz
  expect_status 0
  expect_installed "$home/.local/share" v1
}

# The install unpacks beside the destination, so a TMPDIR on a file system
# that runs no programs does not matter; a destination there is refused with
# a text that says so. A tmpfs mounted noexec in a mount namespace of its own.
case_noexec_tmpdir() {
  local home mnt=$work/noexec
  home=$(new_home noexec-home)
  mkdir "$mnt"
  local inside='mount -t tmpfs -o noexec,mode=1777,size=16m tmpfs "$1" || exit 99
    shift; "$@"; status=$?; find "$MNT" -mindepth 1 >"$WORK/noexec-left"; exit $status'
  run_as env MNT="$mnt" WORK="$work" unshare --mount --propagation private bash -c "$inside" _ "$mnt" \
    "${as_player[@]}" \
    env -u XDG_DATA_HOME HOME="$home" TMPDIR="$mnt" bash "$script" "$work/archives/v1.tar.gz"
  expect_status 0
  expect_installed "$home/.local/share" v1

  run_as env MNT="$mnt" WORK="$work" unshare --mount --propagation private bash -c "$inside" _ "$mnt" \
    "${as_player[@]}" \
    env HOME="$home" XDG_DATA_HOME="$mnt/data" bash "$script" "$work/archives/v1.tar.gz"
  expect_status 1
  expect_err 'noexec'
  [[ ! -s $work/noexec-left ]] || fail "the refused install left files:" "$(cat "$work/noexec-left")"
}

# A run killed with -9 leaves temporary files beside the icons and the entry
# (made by mktemp, and the copies of the files they were to replace); the
# next run and an uninstall remove them, and nothing else there.
case_dead_temporaries_go_with_a_rerun_and_an_uninstall() {
  local home
  home=$(new_home temporaries-home)
  local data=$home/.local/share
  run_script "$home" "$work/archives/v1.tar.gz"
  expect_status 0
  local folders=("$data/icons/hicolor/"{32x32,128x128,256x256}/apps "$data/applications")
  plant() {
    local folder kind
    for folder in "${folders[@]}"; do
      kind=png
      [[ $folder != */applications ]] || kind=desktop
      : >"$folder/.$identifier.$kind.Ab3dE9"
      : >"$folder/.$identifier.$kind.Zq7Xw2.previous"
    done
  }
  plant
  : >"$data/applications/other.desktop"
  run_script "$home" "$work/archives/v2.tar.gz"
  expect_status 0
  expect_installed "$data" v2
  local left
  left=$(find "${folders[@]}" -name ".$identifier.*")
  [[ -z $left ]] || fail "the rerun left temporaries:" "$left"
  [[ -e $data/applications/other.desktop ]] || fail "the rerun removed another program's entry"
  rm "$data/applications/other.desktop"
  plant
  run_script "$home" --uninstall
  expect_status 0
  expect_same "$(cd "$home" && find . | sort)" "$(printf '.\n./.local\n./.local/share')" "the uninstall left more than the folders that were made for it"
}

# The lock file beside the bundle is 0600 under any umask, also when a run
# is killed holding it, and also when an older run left it looser.
case_the_lock_file_is_the_players_alone() {
  local home
  home=$(new_home lock-home)
  local data=$home/.local/share
  local bundle=$data/tolmo-launcher/$bundle_name lock=$data/tolmo-launcher/.$bundle_name.lock
  local round
  for round in fresh loose; do
    if [[ $round == loose ]]; then
      rm -f -- "$lock"
      "${as_player[@]}" bash -c 'umask 000 && : >"$1" && chmod 0666 "$1"' _ "$lock"
    fi
    : >"$work/flags/kill-at-mv"
    run_as bash -c 'umask 000 && exec "$@"' _ "${as_player[@]}" env -u XDG_DATA_HOME HOME="$home" \
      PATH="$work/killing-mv:$PATH" TOLMO_TEST_BUNDLE="$bundle" TOLMO_TEST_KILL_AT_MV="$work/flags/kill-at-mv" \
      bash "$script" "$work/archives/v1.tar.gz"
    expect_status 137
    [[ $(stat -c %a -- "$lock") == 600 ]] || fail "$round: the lock file is $(stat -c %a -- "$lock")"
  done
  run_script "$home" "$work/archives/v2.tar.gz"
  expect_status 0
  expect_installed "$data" v2
}

# Killed while the bundle is being replaced, the script leaves a whole
# launcher at the bundle's path: the new bundle and the old trade names in
# one step. A kill at the first rename that gives up the bundle's path (the
# old way: the old bundle moved aside, then the new one in) or right after
# the exchange; the rerun then completes and leaves nothing beside it.
case_a_whole_launcher_stands_at_the_path_throughout() {
  local home
  home=$(new_home exchange-home)
  local data=$home/.local/share
  local bundle=$data/tolmo-launcher/$bundle_name
  run_script "$home" "$work/archives/x1.tar.gz"
  expect_status 0
  expect_installed "$data" x1
  : >"$work/flags/kill-at-mv"
  : >"$work/flags/kill-after-exchange"
  run_script "$home" PATH="$work/killing-mv:$PATH" TOLMO_TEST_BUNDLE="$bundle" \
    TOLMO_TEST_KILL_AT_MV="$work/flags/kill-at-mv" TOLMO_TEST_KILL_AFTER_EXCHANGE="$work/flags/kill-after-exchange" \
    "$work/archives/x2.tar.gz"
  expect_status 137
  [[ -d $bundle ]] || fail "no launcher at the bundle's path after the kill" "$(ls -A "$data/tolmo-launcher")"
  expect_same "$(snapshot "$bundle")" "$(snapshot "$work/src/x2/$bundle_name")" "the bundle after the kill is not the new one whole"
  run_script "$home" "$work/archives/x2.tar.gz"
  expect_status 0
  expect_installed "$data" x2
  run_script "$home" "$work/archives/x1.tar.gz"
  expect_status 0
  expect_installed "$data" x1
}

# ---------------------------------------------------------------- runner

cases=(
  case_installs_replaces_and_uninstalls
  case_refuses_paths_the_desktop_cannot_use
  case_umask_000_makes_no_writable_folder
  case_failure_before_the_swap_changes_nothing
  case_failure_after_the_swap_puts_the_old_launcher_back
  case_concurrent_installs_keep_one_whole_bundle
  case_install_waits_for_a_self_update_at_work
  case_archive_name_with_a_colon_is_a_local_file
  case_dead_temporaries_go_with_a_rerun_and_an_uninstall
  case_the_lock_file_is_the_players_alone
)
if [[ -n $exchanger ]]; then
  cases+=(case_a_whole_launcher_stands_at_the_path_throughout)
else
  echo "skip - case_a_whole_launcher_stands_at_the_path_throughout (no C compiler for its stand-in launcher)"
fi
if ((EUID == 0)); then
  cases+=(case_root_is_refused)
  if unshare --mount true 2>/dev/null; then
    cases+=(case_noexec_tmpdir)
  else
    echo "skip - case_noexec_tmpdir (no mount namespace here)"
  fi
else
  echo "skip - case_root_is_refused, case_noexec_tmpdir (they need root)"
fi

failed=()
for name in "${cases[@]}"; do
  (
    set -e
    unset status
    "$name"
  )
  # Not `if ( ... )`: in a condition, set -e would not end a case at its first failed check.
  # shellcheck disable=SC2181
  if (($? == 0)); then
    echo "ok - ${name#case_}"
  else
    echo "not ok - ${name#case_}"
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "install-user tests failed: ${failed[*]#case_}"
  exit 1
fi
echo "install-user tests passed (${#cases[@]} cases)"
