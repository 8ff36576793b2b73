#!/usr/bin/env bash
# `make gdb`: tessmere-sim with its gdb server on 127.0.0.1:PORT, and
# gdb-multiarch attached to it with the ELF's symbols. Quitting gdb ends
# the simulator too.
set -euo pipefail
cd "$(dirname "$0")/.."
port=${1:-3333}
build/tessmere-sim run build/tessmere.elf --gdb "$port" --quiet &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  sleep 0.1
done
gdb-multiarch -q build/tessmere.elf -ex "target remote 127.0.0.1:$port"
