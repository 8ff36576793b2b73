#!/bin/bash
# One bounded run of a libFuzzer target: every seed of the corpus, then
# SECONDS of fuzzing from a fixed seed. New inputs go to SCRATCH; a crash
# is written there too and fails the run.
#   run.sh TARGET CORPUS SCRATCH SECONDS [libFuzzer options...]
set -euo pipefail
target=$1 corpus=$2 scratch=$3 seconds=$4
shift 4
mkdir -p "$scratch/new"
exec "$target" -max_total_time="$seconds" -seed=1 -rss_limit_mb=2048 -max_len=8192 -timeout=10 \
  -artifact_prefix="$scratch/" -print_final_stats=1 "$@" "$scratch/new" "$corpus"
