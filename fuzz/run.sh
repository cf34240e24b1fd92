#!/usr/bin/env bash
# Builds every fuzz/<name>_fuzz.cpp with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer against the library it exercises (see
# fuzz/targets.cmake) and runs each for a bounded time on its seed corpus
# fuzz/corpus/<name>/, with the dictionary fuzz/<name>.dict when there is
# one. An input that runs longer than 30 s counts as a hang. Not part of CI.
#
#   fuzz/run.sh [seconds per target] [name ...]
#
# New inputs go to build-fuzz/corpus/<name>/, findings to
# build-fuzz/findings/<name>/; the seed corpus stays as it is.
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
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_PROJECT_INCLUDE="$root/fuzz/targets.cmake" >/dev/null

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in "$root"/fuzz/*_fuzz.cpp; do names+=("$(basename "$source" _fuzz.cpp)"); done
fi

for name in "${names[@]}"; do
  echo "== $name: building"
  cmake --build "$build" --target "${name}_fuzz" >/dev/null
  mkdir -p "$build/corpus/$name" "$build/findings/$name" "$root/fuzz/corpus/$name"
  dictionary=()
  [ -f "$root/fuzz/$name.dict" ] && dictionary=(-dict="$root/fuzz/$name.dict")
  echo "== $name: running for $seconds s"
  "$build/${name}_fuzz" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 "${dictionary[@]}" \
    -artifact_prefix="$build/findings/$name/" "$build/corpus/$name" "$root/fuzz/corpus/$name"
done
