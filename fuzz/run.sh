#!/usr/bin/env bash
# Builds every fuzz/<name>_fuzz.cpp with libFuzzer and AddressSanitizer
# against the runtime library and runs each for a bounded time on its seed
# corpus fuzz/corpus/<name>/. Not part of CI.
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
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined"

# The runtime built once with clang and coverage instrumentation for the fuzzer.
cmake -S "$root" -B "$build/lib" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNA_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-O1 -fsanitize=fuzzer-no-link $sanitize -fno-omit-frame-pointer" >/dev/null
cmake --build "$build/lib" --target vorna_runtime >/dev/null

# The runtime's own libraries, as its CMakeLists names them.
modules=$(sed -n 's/.*IMPORTED_TARGET \([^)]*\)).*/\1/p' "$root/runtime/CMakeLists.txt" | tr '\n' ' ')
libraries="$(pkg-config --libs $modules) -lpthread"

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for source in "$root"/fuzz/*_fuzz.cpp; do
    name="$(basename "$source" _fuzz.cpp)"
    names+=("$name")
  done
fi

for name in "${names[@]}"; do
  echo "== $name: building"
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer $sanitize -I"$root" \
    "$root/fuzz/${name}_fuzz.cpp" "$build/lib/runtime/libvorna_runtime.a" $libraries -o "$build/${name}_fuzz"
  mkdir -p "$build/corpus/$name" "$build/findings/$name" "$root/fuzz/corpus/$name"
  echo "== $name: running for $seconds s"
  "$build/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/findings/$name/" "$build/corpus/$name" "$root/fuzz/corpus/$name"
done
