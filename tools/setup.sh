#!/usr/bin/env bash
# Installs what the build, the simulator and the tests need, from Debian's
# packages. Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config python3
  gcc-arm-none-eabi binutils-arm-none-eabi
  qemu-system-arm gdb-multiarch openocd sigrok-cli
  libgtest-dev libbenchmark-dev
  libelf-dev libunicorn-dev libcli11-dev nlohmann-json3-dev libfmt-dev
  libstb-dev libcapstone-dev
  python3-dev pybind11-dev python3-pytest python3-numpy libtomlplusplus-dev
  python3-jsonschema libcpp-httplib-dev chromium
  clang libclang-rt-14-dev
  valgrind python3-matplotlib gtkwave
  # the translating engine's assembler (sim/core/jit): header-only, nothing to link
  libxbyak-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo=(sudo); else
    echo "setup: these packages are missing and this user cannot install them: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
# No recommends: the bare-metal build needs neither newlib nor its documentation.
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
