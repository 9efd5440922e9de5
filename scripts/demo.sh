#!/usr/bin/env bash
# Installs what is needed, builds the program and runs it on the bundled settings.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_TESTS=OFF -DNIMBREL_BENCH=OFF
cmake --build build/demo -j "$(nproc)"
./build/demo/src/app/nimbrel-settings resources/
