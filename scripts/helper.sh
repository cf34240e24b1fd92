#!/usr/bin/env bash
# Builds an optimised quick-entry helper and runs it with its own pages from
# apps/helper/bundle and the desktop shell's development bundle
# apps/shell/bundle, whose scripts stand in for the organizer's. The
# arguments go to the helper, for example --welcome.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=${BUILD_DIR:-build/release}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNA_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvane-helper

# WebKit's sandbox cannot start for root (a container's usual user).
[ "$(id -u)" -eq 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
exec "$build/apps/orvane-helper" --bundle apps/helper/bundle --shell apps/shell/bundle "$@"
