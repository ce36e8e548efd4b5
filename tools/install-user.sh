#!/usr/bin/env bash
# Installs the launcher for the current user from its release archive
# (`make package`: dist/Tolmo-Launcher-VERSION-linux-x86_64.tar.gz), or
# removes it again. No root rights needed; run either as often as you like.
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
# Uninstall removes those (with the self-update's leftovers beside the bundle
# and the folders that are left empty), never the game folder, the player's
# settings (com.tolmo.launcher/) or the stored session.
#
# Before it changes anything, an install checks that every shared library the
# launcher needs is present; if some are not, it names the Debian packages to
# install and stops.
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

# XDG_DATA_HOME counts only when it is an absolute path.
data_home() {
  if [[ ${XDG_DATA_HOME:-} == /* ]]; then
    printf '%s\n' "$XDG_DATA_HOME"
  else
    [[ -n ${HOME:-} ]] || die "HOME is not set"
    printf '%s\n' "$HOME/.local/share"
  fi
}

data=$(data_home)
home_dir="$data/tolmo-launcher"
bundle="$home_dir/$bundle_name"
entry="$data/applications/$identifier.desktop"
hicolor="$data/icons/hicolor"
icon_path() { printf '%s\n' "$hicolor/${1}x${1}/apps/$identifier.png"; }

# The Exec value of a desktop entry for one program path: quoted, with the
# characters that quoting reserves escaped, and every backslash doubled again
# by the escaping of string values. (A "%" would have to be doubled, which
# GLib does not undo before it looks for the program: install_from refuses
# such paths.)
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
  local missing packages=() unknown=() name
  mapfile -t missing < <(missing_libraries "$1")
  ((${#missing[@]})) || return 0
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

install_from() {
  local archive=$1 listing types
  [[ -f $archive && -r $archive ]] || die "cannot read the archive $archive"
  # A desktop entry cannot hold a line break, and GLib does not find a
  # program whose path holds "%" (written "%%"), so its entry would not start.
  [[ $bundle != *[[:cntrl:]%]* ]] || die "cannot install under a path with a control character or \"%\": $bundle"

  work=$(mktemp -d "${TMPDIR:-/tmp}/tolmo-install-XXXXXX")
  trap 'rm -rf "$work"' EXIT

  # Only the bundle's folder, and in it only folders and plain files.
  listing=$(tar -tzf "$archive") || die "$archive is not a gzip-compressed tar archive"
  local top=${bundle_name//./\\.}
  if grep -qv -e "^$top/" -e "^$top\$" <<<"$listing" || grep -q -e '\(^\|/\)\.\.\(/\|$\)' <<<"$listing"; then
    die "$archive holds more than the folder \"$bundle_name\""
  fi
  types=$(tar -tvzf "$archive" | cut -c1 | sort -u | tr -d '\n')
  [[ $types =~ ^[-d]+$ ]] || die "$archive holds entries that are neither folders nor plain files"
  tar -xzf "$archive" -C "$work" --no-same-owner
  [[ -f $work/$bundle_name/$executable && -x $work/$bundle_name/$executable ]] ||
    die "$archive holds no launcher bundle ($bundle_name/$executable)"

  check_libraries "$work/$bundle_name/$executable"

  # The new bundle goes in beside the old one, then takes its place.
  mkdir -p "$home_dir"
  local incoming="$home_dir/.$bundle_name.install-$$" outgoing="$home_dir/.$bundle_name.remove-$$"
  rm -rf "$incoming" "$outgoing"
  mv "$work/$bundle_name" "$incoming"
  if [[ -e $bundle || -L $bundle ]]; then
    mv "$bundle" "$outgoing"
  fi
  mv "$incoming" "$bundle"
  rm -rf "$outgoing"

  local size source
  for size in "${icon_sizes[@]}"; do
    case $size in
      32) source=32x32.png ;;
      128) source=128x128.png ;;
      256) source=128x128@2x.png ;;
    esac
    install -D -m 0644 "$bundle/Contents/Resources/icons/$source" "$(icon_path "$size")"
  done

  mkdir -p "$data/applications"
  cat >"$entry.tmp-$$" <<EOF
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
  chmod 0644 "$entry.tmp-$$"
  mv "$entry.tmp-$$" "$entry"

  refresh_caches
  echo "Installed $bundle_name in $home_dir"
  echo "Desktop entry: $entry"
}

uninstall() {
  local size
  rm -rf "$bundle"
  # Leftovers of an interrupted install or self-update beside the bundle.
  rm -rf "$home_dir/.$bundle_name".*
  rm -f "$entry"
  for size in "${icon_sizes[@]}"; do
    rm -f "$(icon_path "$size")"
    rmdir "$hicolor/${size}x${size}/apps" "$hicolor/${size}x${size}" 2>/dev/null || true
  done
  refresh_caches
  # Folders only this launcher used, if nothing else is in them now.
  rmdir "$home_dir" "$hicolor" "$data/icons" "$data/applications" 2>/dev/null || true
  echo "Removed the launcher from $data (the game folder and the settings stay)"
}

(($# == 1)) || usage
case $1 in
  --uninstall) uninstall ;;
  -*) usage ;;
  *) install_from "$1" ;;
esac
