#!/usr/bin/env bash
# Configures and builds one CMake build for the Makefile, quietly.
#   cmake-build.sh DIR 'CMAKE OPTIONS' JOBS [TARGET...]
#   cmake-build.sh --configure-only DIR 'CMAKE OPTIONS'
# DIR is configured (with Ninja) when it is new or when its options differ
# from the last configure; the configure's output goes to DIR/configure.log
# and is shown only when it fails. A folder configured with another
# generator is configured anew. Then the TARGETs (all when none) are built;
# when they are up to date nothing is printed.
set -euo pipefail
configure_only=false
if [ "${1:-}" = --configure-only ]; then
  configure_only=true
  shift
  set -- "$1" "$2" 1
fi
dir=$1 options=$2 jobs=$3
shift 3

stamp=$dir/tessmere-configure.options
if [ -f "$dir/CMakeCache.txt" ] && [ ! -f "$dir/build.ninja" ]; then
  rm -rf "$dir"
fi
if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$options" ]; then
  mkdir -p "$dir"
  # The options are one string of shell words, as the Makefile wrote them.
  eval "opts=($options)"
  # shellcheck disable=SC2154
  # The log has every status line; CMake's later re-runs (after a change to
  # a CMakeLists.txt) keep to the level the options give.
  if ! cmake -S . -B "$dir" -G Ninja --no-warn-unused-cli --log-level=STATUS "${opts[@]}" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log" >&2
    echo "cmake-build: configuring $dir failed (log: $dir/configure.log)" >&2
    exit 1
  fi
  printf '%s' "$options" >"$stamp"
fi

$configure_only && exit 0

targets=()
for t in "$@"; do targets+=(--target "$t"); done
# A dry run first: Ninja would otherwise say "no work to do" every time.
if ninja -C "$dir" -n "$@" 2>/dev/null | grep -q '^ninja: no work to do'; then
  exit 0
fi
exec cmake --build "$dir" -j "$jobs" "${targets[@]}"
