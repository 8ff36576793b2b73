#!/usr/bin/env bash
# The main job: the firmware from reset on the simulated board, the default
# scene, the camera in timed mode; the frame and the run summary go to out/.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p out
exec build/tessmere-sim run build/tessmere.elf \
  --mode timed --frames 2 \
  --out-png out/frame.png --out-raw out/frame.raw --json out/summary.json \
  --i2c-log --preview "$@"
