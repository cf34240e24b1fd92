#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the test peers need.
# Idempotent: only what is missing is installed, and the package lists are
# refreshed only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libssl-dev libnghttp2-dev libexpat1-dev libpcre3-dev heimdal-multidev
  zlib1g-dev googletest libgtest-dev
  curl nghttp2-client openssl libxml2-utils python3 coreutils tinyproxy
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth x11-apps x11-utils dbus
  goaccess
  perl php-cgi
  python3-pyftpdlib poppler-utils
  libjsmn-dev libjson-glib-dev
  libx11-dev libxi-dev libxtst-dev
  libicu-dev
  chromium chromium-driver python3-selenium
  pebble
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
