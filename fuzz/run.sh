#!/usr/bin/env bash
# Builds every fuzz/<name>_fuzz.cpp with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer against the library it exercises (see
# fuzz/CMakeLists.txt) and runs each for a bounded time on its seed corpus
# fuzz/corpus/<name>/, with the dictionary fuzz/<name>.dict when there is
# one. An input that runs longer than 30 s counts as a hang. Not part of CI.
#
#   fuzz/run.sh [seconds per target] [name ...]
#
# FUZZ_JOBS (default 1) fuzzing processes run per target, BUILD_JOBS
# (default 4) compile jobs build them. New inputs go to
# build-fuzz/corpus/<name>/, findings to build-fuzz/findings/<name>/; the
# seed corpus stays as it is.
#
# The normal build (VORNA_FUZZ, on by default) compiles the same targets with
# g++ and a replay driver instead of libFuzzer, so they never fall behind
# the code they exercise; they run each file or folder named, e.g. a finding
# under the sanitizer build:
#
#   ninja -C build/test request_head_fuzz
#   build/test/fuzz/request_head_fuzz build-fuzz/findings/request_head/crash-...
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="$root/build-fuzz"
if ! command -v clang++ >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends clang
fi
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNA_TESTS=OFF \
  -DVORNA_FUZZ=ON -DVORNA_LIBFUZZER=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in "$root"/fuzz/*_fuzz.cpp; do names+=("$(basename "$source" _fuzz.cpp)"); done
fi

# Several fuzzing processes write their logs to fuzz-<n>.log in the build
# folder.
parallel=()
[ "${FUZZ_JOBS:-1}" -gt 1 ] && parallel=(-jobs="$FUZZ_JOBS" -workers="$FUZZ_JOBS")

# A finding in one target does not keep the others from running.
found=()
for name in "${names[@]}"; do
  echo "== $name: building"
  cmake --build "$build" -j "${BUILD_JOBS:-4}" --target "${name}_fuzz" >/dev/null
  mkdir -p "$build/corpus/$name" "$build/findings/$name" "$root/fuzz/corpus/$name"
  dictionary=()
  [ -f "$root/fuzz/$name.dict" ] && dictionary=(-dict="$root/fuzz/$name.dict")
  echo "== $name: running for $seconds s"
  (cd "$build" && "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    "${dictionary[@]}" "${parallel[@]}" -artifact_prefix="$build/findings/$name/" \
    "$build/corpus/$name" "$root/fuzz/corpus/$name") || found+=("$name")
done
if [ ${#found[@]} -gt 0 ]; then
  echo "== findings in: ${found[*]} (see $build/findings/)"
  exit 1
fi
