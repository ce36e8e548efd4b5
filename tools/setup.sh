#!/usr/bin/env bash
# Installs everything the launcher needs to build, run and test on Debian 12.
# Idempotent: run it as root as often as you like.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev nlohmann-json3-dev libexpected-dev
  libsecret-1-dev libsodium-dev libarchive-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libbrotli-dev
  libdeflate-dev
  # news pictures: GdkPixbuf comes with GTK; libwebp decodes WebP (first frame of an animation)
  libwebp-dev
  # SHA-256 of game archives (libcrypto)
  libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # page build and end-to-end tests
  nodejs npm xvfb xauth webkit2gtk-driver imagemagick x11-utils
  # services and fixture makers used by tests and the demo
  dbus gnome-keyring libsecret-tools openssl nginx-light curl zip unzip 7zip zstd python3 hyperfine
  # pgrep, for the window journeys that find the launcher they restarted
  procps
  # signs the development build's demo launcher updates and the self-update tests' fixtures
  minisign
  # the extraction benchmark's bsdtar baseline and its peak-memory reading (bench/zip)
  libarchive-tools time
  # the install folder move benchmark's baseline (bench/updater/move.sh)
  rsync
  # the bundle's icons, rendered from config/icon.svg; the package test checks
  # the per-user install's desktop entry and starts the launcher from it (gio)
  librsvg2-bin icnsutils desktop-file-utils libglib2.0-bin
)

missing=()
for p in "${packages[@]}"; do
  # nodejs/npm may come from elsewhere (a newer Node on PATH is fine)
  if [[ $p == nodejs || $p == npm ]] && command -v node >/dev/null && command -v npm >/dev/null; then
    continue
  fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# nginx is started by the tests on loopback only; keep the system service from holding port 80.
if command -v systemctl >/dev/null && systemctl is-enabled nginx >/dev/null 2>&1; then
  systemctl disable --now nginx >/dev/null 2>&1 || true
fi

(cd ui && npm ci --no-audit --no-fund)
