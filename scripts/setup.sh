#!/usr/bin/env bash
# Installs, non-interactively and only when missing, every Debian package that building,
# running and testing the companion need, and the browser-test driver from npm.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libsqlite3-dev libvips-dev libjpeg-dev libexif-dev libraw-dev libopencv-dev libxml2-dev
  libcurl4-openssl-dev libssl-dev libboost-dev nlohmann-json3-dev libutf8proc-dev
  libsecret-1-dev libglib2.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  gnome-keyring dbus dbus-x11 libglib2.0-bin
  g++-mingw-w64-x86-64
  fonts-dejavu-core
  chromium nodejs npm sqlite3 openssl curl
  libimage-exiftool-perl exiv2 python3
  # Only the benchmarks' peers: djpeg and the Pillow evidence script.
  libjpeg-turbo-progs python3-pil
)

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
# Node.js may come from outside Debian on some machines; keep whichever node is present.
if command -v node >/dev/null 2>&1; then
  filtered=()
  for package in "${missing[@]}"; do
    [[ "$package" == nodejs || "$package" == npm ]] || filtered+=("$package")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -f "$root/tests/browser/package.json" && ! -d "$root/tests/browser/node_modules/playwright-core" ]]; then
  (cd "$root/tests/browser" && npm install --no-audit --no-fund --silent)
fi
