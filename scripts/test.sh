#!/usr/bin/env bash
# Installs what is needed, builds everything with warnings as errors (also the main job's
# Release configuration) and runs the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_WERROR=ON
cmake --build build/ci -j "$jobs"
# The configuration the main job (scripts/demo.sh) builds, also with warnings as errors:
# optimisation brings warnings of its own.
cmake -S . -B build/ci-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_TESTS=OFF -DNIMBREL_BENCH=OFF \
  -DNIMBREL_WERROR=ON
cmake --build build/ci-release -j "$jobs"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build/ci --output-on-failure -j "$jobs" --timeout 300
