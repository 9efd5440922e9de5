#!/usr/bin/env bash
# Generates the demo recordings (synthetic, a few seconds' work).
#
#   scripts/make-demo-data.sh [OUTDIR [BUILDDIR]]
#
# OUTDIR (default demo/, relative to the current folder) receives:
#   demo_low_1.csv, demo_low_2.csv, demo_high_3.csv, demo_high_4.csv
#       exported CSV recordings (the default data source), 240 s at 256 Hz: 9 EEG,
#       VEOG/HEOG, 2 EMG channels and ECG, 0.2% of the samples dropped (the demo trains
#       its model on these)
#   demo_low_7.csv, demo_high_8.csv
#       the same kind, 180 s, other seeds (the demo classifies these)
#   demo_low_9.csv
#       the same kind, 180 s, left for the user to classify with the demo's model
#   demoOld_low_5.csv
#       older 12-channel CSV format, 180 s at 256 Hz, 0.2% dropped
#   gUSBAmp_demo_high_6.bin
#       amplifier format, 180 s at 256 Hz, record layout of the default data source
# BUILDDIR (default build/demo) is where the generator is built when it is not there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-demo}"
build="${2:-$root/build/demo}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  bash "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_TESTS=OFF -DNIMBREL_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target nimbrel-make-recordings >/dev/null
gen="$build/tools/nimbrel-make-recordings"

mkdir -p "$out"
one() { "$gen" --out "$out" --rate 256 --quiet "$@"; }
one --format relvanter --state low  --seed 1 --duration 240 --drop-rate 0.002 --name demo_low_1
one --format relvanter --state low  --seed 2 --duration 240 --drop-rate 0.002 --name demo_low_2
one --format relvanter --state high --seed 3 --duration 240 --drop-rate 0.002 --name demo_high_3
one --format relvanter --state high --seed 4 --duration 240 --drop-rate 0.002 --name demo_high_4
one --format relvanter --state low  --seed 7 --duration 180 --drop-rate 0.002 --name demo_low_7
one --format relvanter --state high --seed 8 --duration 180 --drop-rate 0.002 --name demo_high_8
one --format relvanter --state low  --seed 9 --duration 180 --drop-rate 0.002 --name demo_low_9
one --format oldcsv    --state low  --seed 5 --duration 180 --drop-rate 0.002 --name demoOld_low_5
one --format triv      --state high --seed 6 --duration 180 --name gUSBAmp_demo_high_6
echo "demo recordings written to $out/"
