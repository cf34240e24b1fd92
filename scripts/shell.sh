#!/usr/bin/env bash
# Builds an optimised desktop shell and runs it with the development bundle
# of apps/shell/bundle, whose start-up page waits for the web UI on
# 127.0.0.1:1200 and moves on to it. The arguments go to the shell, for
# example --backend PROGRAM when the organizer's backend is not installed
# where its installer puts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=${BUILD_DIR:-build/release}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNA_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvane

# WebKit's sandbox cannot start for root (a container's usual user).
[ "$(id -u)" -eq 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
exec "$build/apps/orvane" --bundle apps/shell/bundle "$@"
