#!/usr/bin/env bash
# Installs the launcher for the current user from its release archive
# (`make package`: dist/Tolmo-Launcher-VERSION-linux-x86_64.tar.gz), or
# removes it again. Run it as the player, as often as you like: it refuses
# root, which would leave files in the player's home that the player can
# neither replace nor remove (test suites that run as root set
# TOLMO_INSTALL_AS_ROOT_FOR_TESTS=1; nothing else should).
#
#   tools/install-user.sh ARCHIVE       install, or replace an installed launcher
#   tools/install-user.sh --uninstall   remove what an install wrote
#
# Under ${XDG_DATA_HOME:-~/.local/share} an install writes exactly:
#   tolmo-launcher/Tolmo Launcher.app/                  the bundle; the game's default
#                                                       folder, tolmo-launcher/Tolmo, lies
#                                                       beside it, and the self-update
#                                                       replaces the bundle in place
#   applications/com.tolmo.launcher.desktop             the desktop entry
#   icons/hicolor/{32x32,128x128,256x256}/apps/com.tolmo.launcher.png
# and refreshes the desktop database and icon cache where they exist.
# Folders it makes are 0755 and files 0644 (the launcher 0755), whatever the
# umask and the archive say. Uninstall removes those (with the self-update's
# leftovers beside the bundle, the temporary files a killed run left beside
# the icons and the entry, which a rerun removes too, and the folders that
# are left empty), never the game folder, the player's settings
# (com.tolmo.launcher/) or the stored session. One install or uninstall runs at a time; others wait for it (the
# lock file beside the bundle is 0600).
#
# An install refuses a data folder the desktop cannot use (a relative HOME;
# a path that is not UTF-8, or holds a line break or "%"). It unpacks the
# archive beside the bundle and checks everything the later steps need
# before it changes anything: that the launcher can run there, the icons,
# and every shared library the launcher needs (if some are missing, it names
# the Debian packages to install and stops). Then the new bundle, the icons
# and the entry each take the place of the old by a rename; if one of those
# steps fails, it puts back what the steps before it replaced. The new bundle
# trades names with the installed one in one step (its launcher's
# --exchange-names), so a whole launcher stands at the bundle's path at every
# moment, even for a run that is killed; only where the file system cannot
# exchange names, or the archive's launcher is one that has no such mode, does
# it take two renames.
set -euo pipefail

readonly identifier=com.tolmo.launcher
readonly bundle_name="Tolmo Launcher.app"
readonly executable=Contents/MacOS/Launcher
readonly icon_sizes=(32 128 256)

# Shared libraries the launcher links directly, and the Debian 12 packages
# that hold them. (A library missing further down is pulled in by these.)
declare -A library_packages=(
  [libarchive.so.13]=libarchive13
  [libbrotlidec.so.1]=libbrotli1
  [libbrotlienc.so.1]=libbrotli1
  [libbz2.so.1.0]=libbz2-1.0
  [libc.so.6]=libc6
  [libcairo.so.2]=libcairo2
  [libcrypto.so.3]=libssl3
  [libcurl.so.4]=libcurl4
  [libdeflate.so.0]=libdeflate0
  [libgcc_s.so.1]=libgcc-s1
  [libgdk-3.so.0]=libgtk-3-0
  [libgdk_pixbuf-2.0.so.0]=libgdk-pixbuf-2.0-0
  [libgio-2.0.so.0]=libglib2.0-0
  [libglib-2.0.so.0]=libglib2.0-0
  [libgobject-2.0.so.0]=libglib2.0-0
  [libgtk-3.so.0]=libgtk-3-0
  [libjavascriptcoregtk-4.1.so.0]=libjavascriptcoregtk-4.1-0
  [liblzma.so.5]=liblzma5
  [libm.so.6]=libc6
  [libsecret-1.so.0]=libsecret-1-0
  [libsodium.so.23]=libsodium23
  [libsoup-3.0.so.0]=libsoup-3.0-0
  [libstdc++.so.6]=libstdc++6
  [libwebkit2gtk-4.1.so.0]=libwebkit2gtk-4.1-0
  [libwebp.so.7]=libwebp7
  [libwebpdemux.so.2]=libwebpdemux2
  [libz.so.1]=zlib1g
  [libzstd.so.1]=libzstd1
)

die() {
  printf 'install-user: %s\n' "$*" >&2
  exit 1
}

usage() {
  printf 'usage: %s ARCHIVE | --uninstall\n' "$0" >&2
  exit 2
}

# Files root writes into a player's home (sudo keeps HOME) are the player's
# to neither replace nor remove. Test suites that run as root set
# TOLMO_INSTALL_AS_ROOT_FOR_TESTS=1 to get past this; nothing else should.
refuse_root() {
  ((EUID != 0)) || [[ ${TOLMO_INSTALL_AS_ROOT_FOR_TESTS:-} == 1 ]] ||
    die "not as root: run this as the player, without sudo. It installs into the player's home, where files made by root could not be replaced or removed by the player."
}

# The data folder: XDG_DATA_HOME where it is an absolute path, else
# ~/.local/share. Sets data and data_from (which variable it came from).
find_data_folder() {
  if [[ ${XDG_DATA_HOME:-} == /* ]]; then
    data=$XDG_DATA_HOME
    data_from=XDG_DATA_HOME
  else
    [[ -n ${HOME:-} ]] || die "HOME is not set"
    [[ $HOME == /* ]] || die "HOME is not an absolute path (${HOME@Q}); set it to the player's home folder"
    data=$HOME/.local/share
    data_from=HOME
  fi
}

# An install names its paths in a desktop entry, which is one line of UTF-8.
check_desktop_can_use() {
  [[ $data != *[[:cntrl:]]* ]] ||
    die "the data folder ${data@Q} (from $data_from) holds a line break or another control character; the desktop cannot use such a path"
  iconv -f UTF-8 -t UTF-8 <<<"$data" >/dev/null 2>&1 ||
    die "the data folder ${data@Q} (from $data_from) is not valid UTF-8; the desktop cannot use such a path"
  # GLib does not find a program whose path holds "%" (written "%%").
  [[ $data != *%* ]] || die "cannot install under a path with \"%\": $data"
}

# The Exec value of a desktop entry for one program path: quoted, with the
# characters that quoting reserves escaped, and every backslash doubled again
# by the escaping of string values. (A "%" would have to be doubled, which
# GLib does not undo before it looks for the program: check_desktop_can_use
# refuses such paths.)
desktop_exec() {
  local text=$1
  text=${text//\\/\\\\}
  text=${text//\"/\\\"}
  text=${text//\`/\\\`}
  text=${text//\$/\\\$}
  text=${text//\\/\\\\}
  printf '"%s"' "$text"
}

# Refreshes the caches the desktop keeps of entries and icons. A cache that
# does not exist is not made: without one, the desktop reads the folders.
refresh_caches() {
  if [[ -f $data/applications/mimeinfo.cache ]] && command -v update-desktop-database >/dev/null; then
    update-desktop-database -q "$data/applications" || true
  fi
  if [[ -d $hicolor ]]; then
    touch "$hicolor"  # the theme folder's time tells icon loaders to look again
    if [[ -f $hicolor/icon-theme.cache ]] && command -v gtk-update-icon-cache >/dev/null; then
      gtk-update-icon-cache -q -f -t "$hicolor" || true
    fi
  fi
}

# Every missing shared library of the program, one name a line.
missing_libraries() {
  local listing
  listing=$(ldd "$1" 2>&1) || die "cannot read the libraries of $1: $listing"
  awk '$2 == "=>" && $3 == "not" && $4 == "found" {print $1}' <<<"$listing" | sort -u
}

check_libraries() {
  local listing missing packages=() unknown=() name
  listing=$(missing_libraries "$1") || exit 1
  [[ -n $listing ]] || return 0
  mapfile -t missing <<<"$listing"
  for name in "${missing[@]}"; do
    if [[ -n ${library_packages[$name]:-} ]]; then
      packages+=("${library_packages[$name]}")
    else
      unknown+=("$name")
    fi
  done
  {
    echo "install-user: the launcher needs shared libraries that this system lacks: ${missing[*]}"
    if ((${#packages[@]})); then
      mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)
      echo "Install them, then run this again:"
      echo "  sudo apt-get install ${packages[*]}"
    fi
    if ((${#unknown[@]})); then
      echo "Find the packages that hold ${unknown[*]} with: apt-file search NAME"
    fi
    echo "Nothing was installed."
  } >&2
  exit 1
}

icon_path() { printf '%s\n' "$hicolor/${1}x${1}/apps/$identifier.png"; }

# The icon in the bundle that serves one size.
icon_source() {
  case $1 in
    32) echo 32x32.png ;;
    128) echo 128x128.png ;;
    256) echo 128x128@2x.png ;;
  esac
}

# What this run made, for the clean-up when it ends (finish).
lock="" lock_fd=""
made_folders=() # folders this run made, outermost first
staging=""      # beside the bundle: the unpacked archive, then the old bundle
new=""          # the unpacked bundle in the staging folder
pending=()      # pairs: a finished temporary file, the path it is renamed to
replaced=()     # pairs: a path already replaced, the copy of its old file ("" if none)
moved_out=0     # the old bundle is in the staging folder
moved_in=0      # the new bundle stands at the bundle's path
exchanged=0     # the new bundle and the old traded names: the old one is at $new
committed=0     # the install is complete: nothing to undo

# Makes a folder and the missing ones above it, 0755 whatever the umask, and
# remembers them, so that a run that fails removes them again.
make_folder() {
  local dir=$1 missing=()
  while [[ ! -e $dir && ! -L $dir ]]; do
    missing=("$dir" "${missing[@]}")
    dir=${dir%/*}
    [[ -n $dir ]] || dir=/
  done
  ((${#missing[@]})) || return 0
  made_folders+=("${missing[@]}")
  mkdir -p -- "$1" || die "cannot make the folder $1"
  chmod 0755 -- "${missing[@]}"
}

remove_made_folders() {
  local i
  for ((i = ${#made_folders[@]} - 1; i >= 0; i--)); do
    rmdir -- "${made_folders[i]}" 2>/dev/null || true
  done
}

# The temporary files a killed run left beside the icons and the desktop
# entry (each name made by mktemp from the identifier, and the copy of the
# file it was to replace). Called holding the lock, when no other run is at
# work on them.
remove_dead_temporaries() {
  local size folder
  for size in "${icon_sizes[@]}"; do
    folder=$hicolor/${size}x${size}/apps
    [[ ! -d $folder ]] || rm -f -- "$folder/.$identifier.png."??????{,.previous}
  done
  folder=$data/applications
  [[ ! -d $folder ]] || rm -f -- "$folder/.$identifier.desktop."??????{,.previous}
}

# One install or uninstall at a time: an exclusive lock on a file beside the
# bundle. The holder removes the file when it ends, so a run that got the
# lock on a file that is gone by then tries again on the new one. It is the
# lock the launcher's self-update takes to replace the bundle, on the same
# terms, so a reinstall and a self-update never overlap either.
lock_install() {
  lock=$home_dir/.$bundle_name.lock
  local tries=0 said=0
  while :; do
    make_folder "$home_dir"
    # The lock file is the player's alone (0600, as the self-update makes
    # it), whatever the umask.
    if { umask 077 && exec {lock_fd}>>"$lock"; } 2>/dev/null; then
      umask "$caller_umask"
      if ! flock -n "$lock_fd"; then
        ((said)) || echo "install-user: waiting for another install or uninstall to finish" >&2
        said=1
        flock "$lock_fd"
      fi
      if [[ /dev/fd/$lock_fd -ef $lock ]]; then
        # One a killed run of an older script left may be looser.
        chmod 0600 -- "$lock" 2>/dev/null || true
        remove_dead_temporaries
        return 0
      fi
      exec {lock_fd}>&-
    elif [[ -d $home_dir && ! -w $home_dir ]]; then
      die "cannot write in $home_dir (it belongs to $(stat -c %U -- "$home_dir"))"
    fi
    umask "$caller_umask"
    lock_fd=""
    ((++tries < 100)) || die "cannot lock $lock"
  done
}

release_lock() {
  [[ -n $lock_fd ]] || return 0
  rm -f -- "$lock"
  exec {lock_fd}>&-
  lock_fd=""
}

# Puts back what a failed install replaced: the files in reverse order, then
# the old bundle. Where the old bundle cannot be put back, it stays in the
# staging folder and the text says where.
roll_back() {
  local i target kept
  for ((i = ${#replaced[@]} - 2; i >= 0; i -= 2)); do
    target=${replaced[i]} kept=${replaced[i + 1]}
    if [[ -n $kept ]]; then
      mv -T -f -- "$kept" "$target" || echo "install-user: could not put back $target" >&2
    else
      rm -f -- "$target"
    fi
  done
  replaced=()
  if ((exchanged)); then
    # Traded back by the launcher that stands at the bundle's path now.
    if "$bundle/$executable" --exchange-names "$new" "$bundle" </dev/null >/dev/null 2>&1; then
      echo "install-user: the launcher installed before is back in place" >&2
      exchanged=0
    else
      echo "install-user: could not put the old bundle back; it is in ${new@Q}" >&2
      staging=""
    fi
    return
  fi
  if ((moved_in)); then
    if ! mv -T -- "$bundle" "$staging/failed"; then
      echo "install-user: could not take the new bundle out again; the old one is in $staging/previous" >&2
      staging=""
      return
    fi
    moved_in=0
  fi
  if ((moved_out)); then
    if mv -T -- "$staging/previous" "$bundle"; then
      echo "install-user: the launcher installed before is back in place" >&2
    else
      echo "install-user: could not put the old bundle back; it is in $staging/previous" >&2
      staging=""
    fi
  fi
}

# Runs when the script ends, however it ends: undoes an install that did not
# complete, removes what it made on the way, and ends the lock.
finish() {
  local status=$?
  set +e
  trap - EXIT
  trap '' INT TERM HUP
  ((committed)) || roll_back
  local i
  # A temporary file, and the copy of the file it was to replace if commit
  # got as far as that (kept only in `replaced` once it is whole).
  for ((i = 0; i < ${#pending[@]}; i += 2)); do rm -f -- "${pending[i]}" "${pending[i]}.previous"; done
  for ((i = 1; i < ${#replaced[@]}; i += 2)); do [[ -z ${replaced[i]} ]] || rm -f -- "${replaced[i]}"; done
  [[ -z $staging ]] || rm -rf -- "$staging"
  if ((committed)); then
    release_lock
  else
    # The folder that holds the lock empties only once the lock is gone.
    remove_made_folders
    release_lock
    remove_made_folders
  fi
  exit "$status"
}

# Only the bundle's folder, and in it only folders and plain files.
check_archive() {
  local archive=$1 listing types
  listing=$(tar --force-local -tzf "$archive") || die "$archive is not a gzip-compressed tar archive"
  local top=${bundle_name//./\\.}
  if grep -qv -e "^$top/" -e "^$top\$" <<<"$listing" || grep -q -e '\(^\|/\)\.\.\(/\|$\)' <<<"$listing"; then
    die "$archive holds more than the folder \"$bundle_name\""
  fi
  types=$(tar --force-local -tvzf "$archive" | cut -c1 | sort -u | tr -d '\n')
  [[ $types =~ ^[-d]+$ ]] || die "$archive holds entries that are neither folders nor plain files"
}

# Unpacks the archive into a staging folder beside the bundle (one file
# system, so the swap is a rename, and the launcher is checked where it will
# run), with the modes of a release archive whatever the archive and the
# umask say: folders and programs 0755, other files 0644.
unpack() {
  local archive=$1
  # Under the lock, a staging folder beside the bundle is a dead run's.
  rm -rf -- "$home_dir/.$bundle_name".install-*
  staging=$(mktemp -d "$home_dir/.$bundle_name.install-XXXXXX") || die "cannot write in $home_dir"
  tar --force-local -xzf "$archive" -C "$staging" --no-same-owner --no-same-permissions ||
    die "cannot unpack $archive into $home_dir"
  new=$staging/$bundle_name
  chmod -R u+rwX -- "$new"
  find "$new" -type d -exec chmod 00755 {} +
  find "$new" -type f -perm -u+x -exec chmod 0755 {} +
  find "$new" -type f ! -perm -u+x -exec chmod 0644 {} +
}

# Everything the steps after the swap need, checked before it.
check_bundle() {
  local archive=$1 program=$new/$executable size icon
  [[ -f $program ]] || die "$archive holds no launcher bundle ($bundle_name/$executable)"
  [[ $(stat -c %a -- "$program") == 755 ]] ||
    die "$archive holds the launcher ($bundle_name/$executable) without leave to run it"
  [[ -x $program ]] ||
    die "the launcher cannot run from $home_dir: its file system does not allow running programs (mounted noexec)"
  for size in "${icon_sizes[@]}"; do
    icon=Contents/Resources/icons/$(icon_source "$size")
    [[ -f $new/$icon ]] || die "$archive holds no icon $bundle_name/$icon"
  done
  check_libraries "$program"
}

# A finished temporary file in the folder of each icon and of the entry,
# each to be renamed over its target.
prepare_icons_and_entry() {
  local size target temp
  for size in "${icon_sizes[@]}"; do
    target=$(icon_path "$size")
    [[ ! -d $target || -L $target ]] || die "cannot write the icon $target: a folder stands there"
    make_folder "${target%/*}"
    temp=$(mktemp "${target%/*}/.$identifier.png.XXXXXX") || die "cannot write in ${target%/*}"
    pending+=("$temp" "$target")
    cp -- "$new/Contents/Resources/icons/$(icon_source "$size")" "$temp"
    chmod 0644 -- "$temp"
  done

  [[ ! -d $entry || -L $entry ]] || die "cannot write the desktop entry $entry: a folder stands there"
  make_folder "$data/applications"
  temp=$(mktemp "$data/applications/.$identifier.desktop.XXXXXX") || die "cannot write in $data/applications"
  pending+=("$temp" "$entry")
  cat >"$temp" <<EOF
[Desktop Entry]
Type=Application
Version=1.4
Name=Tolmo Launcher
GenericName=Game Launcher
Comment=Sign in, install and update Tolmo, and play it
Exec=$(desktop_exec "$bundle/$executable")
Icon=$identifier
Terminal=false
Categories=Game;
StartupNotify=true
StartupWMClass=$identifier
EOF
  chmod 0644 -- "$temp"
}

# Trades the names of the new bundle and the installed one with the new
# bundle's launcher, whose libraries check_bundle found: true once the new
# bundle stands at the bundle's path and the old one at $new. False, with
# nothing changed, where the file system cannot exchange names or the
# launcher has no such mode (an archive of an older release: it would open
# its window instead). Whether the names were traded is read from the disk,
# not from the launcher's word.
exchange_bundles() {
  local program=$new/$executable
  grep -qaF -e --exchange-names "$program" || return 1
  local want
  want=$(stat -c %d:%i -- "$program") || return 1
  "$program" --exchange-names "$new" "$bundle" </dev/null >/dev/null 2>&1
  [[ $(stat -c %d:%i -- "$bundle/$executable" 2>/dev/null) == "$want" ]]
}

# The new bundle takes the old one's place, then the icons and the entry
# theirs. Each step is a rename (mv -T: never into a folder that stands
# there); if one fails, finish puts back what the steps before it replaced.
commit() {
  if [[ -e $bundle || -L $bundle ]] && exchange_bundles; then
    exchanged=1
  else
    if [[ -e $bundle || -L $bundle ]]; then
      mv -T -- "$bundle" "$staging/previous" || die "cannot move the installed bundle aside"
      moved_out=1
    fi
    mv -T -- "$new" "$bundle" || die "cannot move the new bundle into place"
    moved_in=1
  fi

  local i temp target kept
  for ((i = 0; i < ${#pending[@]}; i += 2)); do
    temp=${pending[i]} target=${pending[i + 1]} kept=""
    if [[ -e $target || -L $target ]]; then
      kept=$temp.previous
      cp -a -T -- "$target" "$kept" || die "cannot keep a copy of $target"
    fi
    replaced+=("$target" "$kept")
    mv -T -f -- "$temp" "$target" || die "cannot write $target"
  done
  pending=()
  committed=1
}

install_from() {
  local archive=$1
  [[ -f $archive && -r $archive ]] || die "cannot read the archive $archive"
  check_desktop_can_use
  check_archive "$archive"
  lock_install
  unpack "$archive"
  check_bundle "$archive"
  prepare_icons_and_entry
  commit
  refresh_caches
  echo "Installed $bundle_name in $home_dir"
  echo "Desktop entry: $entry"
}

uninstall() {
  local size
  # Without a data folder there is nothing to remove, nor anyone to wait for.
  [[ ! -d $data ]] || lock_install
  rm -rf -- "$bundle"
  # Leftovers of an interrupted install or self-update beside the bundle.
  rm -rf -- "$home_dir/.$bundle_name".*
  rm -f -- "$entry"
  for size in "${icon_sizes[@]}"; do
    rm -f -- "$(icon_path "$size")"
    rmdir -- "$hicolor/${size}x${size}/apps" "$hicolor/${size}x${size}" 2>/dev/null || true
  done
  refresh_caches
  release_lock
  # Folders only this launcher used, if nothing else is in them now.
  rmdir -- "$home_dir" "$hicolor" "$data/icons" "$data/applications" 2>/dev/null || true
  echo "Removed the launcher from $data (the game folder and the settings stay)"
}

(($# == 1)) || usage
case $1 in
  --uninstall) action=uninstall ;;
  -*) usage ;;
  *) action=install ;;
esac
refuse_root
find_data_folder
readonly data data_from
readonly home_dir="$data/tolmo-launcher"
readonly bundle="$home_dir/$bundle_name"
readonly entry="$data/applications/$identifier.desktop"
readonly hicolor="$data/icons/hicolor"
caller_umask=$(umask)
readonly caller_umask
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
if [[ $action == uninstall ]]; then
  uninstall
else
  install_from "$1"
fi
