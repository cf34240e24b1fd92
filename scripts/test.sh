#!/usr/bin/env bash
# Installs what is missing, then builds and tests twice: the sanitizer build
# (AddressSanitizer and UndefinedBehaviorSanitizer, assertions on) runs every
# test; an optimised build without assertions and with warnings as errors
# runs the unit tests and the master's end-to-end cases (restarts race with
# the server process's start, which the optimised build runs fastest), so
# that a test holding in one build mode only shows.
#
#   BUILD_DIR (default build/test) and RELEASE_BUILD_DIR (build/release-test)
#   name the build folders; VORNA_SKIP_RELEASE=1 leaves the second build out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

build=${BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNA_SANITIZE=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300)

if [ "${VORNA_SKIP_RELEASE:-0}" != 1 ]; then
  release=${RELEASE_BUILD_DIR:-build/release-test}
  cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "${launcher[@]}" >/dev/null
  cmake --build "$release" -j "$jobs"
  (cd "$release" && ctest --output-on-failure -j "$jobs" --timeout 300 -LE 'e2e')
  (cd "$release" && ctest --output-on-failure -j "$jobs" --timeout 300 -L 'e2e' -R '^master\.')
fi
