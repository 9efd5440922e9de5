#!/usr/bin/env bash
# Installs what is needed, builds everything with warnings as errors and runs the tests,
# among them one short run of every benchmark. The build is optimised as the main job's
# (scripts/demo.sh, Release), so the warnings that optimisation brings are caught here too.
# CMAKE_BUILD_PARALLEL_LEVEL sets the number of jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_WERROR=ON
cmake --build build/ci -j "$jobs"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build/ci --output-on-failure -j "$jobs" --timeout 300
