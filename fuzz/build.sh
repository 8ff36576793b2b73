#!/bin/bash
# Builds the libFuzzer targets in a clang tree of their own.
#   build.sh SOURCE BUILD CC CXX TARGET...
# The targets land in BUILD/fuzz-bin/.
set -euo pipefail
src=$1 build=$2 cc=$3 cxx=$4
shift 4
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DTESSMERE_FUZZ=ON \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$build/fuzz-bin" -DTESSMERE_OUT="$build/out" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "$@"
