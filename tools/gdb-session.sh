#!/usr/bin/env bash
# `make gdb`: tessmere-sim with its gdb server on 127.0.0.1:PORT, and
# gdb-multiarch attached to it with the ELF's symbols. Quitting gdb ends
# the simulator too.
#   gdb-session.sh [PORT [tessmere-sim run options...]]
set -euo pipefail
cd "$(dirname "$0")/.."
port=${1:-3333}
shift || true
log=$(mktemp)
build/tessmere-sim run build/tessmere.elf --gdb "$port" "$@" >"$log" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true; rm -f "$log"' EXIT
# The simulator says when it listens (a probe connection would take the
# one session it serves).
for _ in $(seq 100); do
  grep -q "target remote" "$log" && break
  kill -0 $sim 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.05
done
gdb-multiarch -q build/tessmere.elf -ex "target remote 127.0.0.1:$port"
