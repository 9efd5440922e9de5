#!/usr/bin/env bash
# Configures build/asan, the one AddressSanitizer and UndefinedBehaviorSanitizer build
# that scripts/sanitize.sh (the core tests) and scripts/fuzz.sh (the libFuzzer targets)
# share: clang, so that the fuzzers can be built; the parsers' libraries carry the
# fuzzers' coverage hooks, which the tests run through too. Sharing the build compiles
# those libraries once in a CI run. Line tables for the reports; assertions stay on.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/asan
# A folder configured with another compiler (an older layout) cannot switch in place.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O2 -g1" \
  -DNIMBREL_SANITIZE=ON -DNIMBREL_FUZZ=ON -DNIMBREL_BENCH=OFF >/dev/null
