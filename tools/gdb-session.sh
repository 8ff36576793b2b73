#!/usr/bin/env bash
# `make gdb`: tessmere-sim with its gdb server on 127.0.0.1:PORT (0: any
# free port, the one taken is read from the simulator), and gdb-multiarch
# attached to it with the ELF's symbols and tools/gdb-session.gdb.
#   gdb-session.sh [PORT [tessmere-sim run options...]]
#
# The simulator runs in a process group of its own, so Ctrl-C in gdb
# reaches gdb alone, which halts the target. When gdb quits (it detaches),
# the target runs on to the run's limits (--frames, --max-time, or their
# defaults; --gdb-detach end ends it at once), and the run's report is
# shown; a Ctrl-C then stops the run, its outputs written.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TESSMERE_BUILD_DIR:-build}
port=${1:-3333}
shift || true
log=$(mktemp)
setsid "$build/tessmere-sim" run "$build/tessmere.elf" --gdb "$port" "$@" >"$log" 2>&1 </dev/null &
sim=$!
trap 'kill $sim 2>/dev/null || true; rm -f "$log"' EXIT
# The simulator says where it listens (a probe connection would take the
# one session it serves).
remote=
for _ in $(seq 200); do
  remote=$(sed -n 's/^gdb: target remote \(127\.0\.0\.1:[0-9]*\)$/\1/p' "$log" | head -n 1)
  [ -n "$remote" ] && break
  kill -0 $sim 2>/dev/null || { cat "$log" >&2; wait $sim || exit $?; exit 1; }
  sleep 0.05
done
[ -n "$remote" ] || { echo "gdb-session: tessmere-sim did not say where it listens" >&2; cat "$log" >&2; exit 1; }
# On a terminal gdb runs as a job of its own (set -m): the terminal's
# Ctrl-C then reaches gdb alone, not this script nor the make above it, so
# `make gdb` ends with the run's status rather than as interrupted.
[ -t 0 ] && set -m
gdb-multiarch -q -x tools/gdb-session.gdb "$build/tessmere.elf" -ex "target remote $remote" || true
set +m
# gdb has quit: the run goes on to its end; Ctrl-C here stops it.
trap 'kill -INT $sim 2>/dev/null || true' INT
if kill -0 $sim 2>/dev/null; then
  echo "gdb-session: gdb has quit; the run goes on to its limits (Ctrl-C stops it)" >&2
fi
status=0
while kill -0 $sim 2>/dev/null; do
  wait $sim && status=0 || status=$?
done
trap - INT
echo "--- tessmere-sim's report:"
cat "$log"
exit $status
