#!/usr/bin/env bash
# Builds the core libraries and their tests under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them (the desktop tests run in the plain pass).
# Only those tests are built, in the build the fuzzers share (scripts/asan-build.sh).
# CMAKE_BUILD_PARALLEL_LEVEL sets the number of jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/asan
bash scripts/asan-build.sh
suites=()
for s in config recordings preprocessing models realtime app; do
  [ -d "tests/$s" ] && ls tests/$s/*_test.cpp >/dev/null 2>&1 && suites+=("nimbrel_${s}_tests")
done
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${suites[@]}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The suites run side by side (as ctest runs them in the plain pass); each one's output
# is shown whole once it ends.
logs="$build/sanitizer-logs"
rm -rf "$logs" && mkdir -p "$logs"
pids=()
for s in "${suites[@]}"; do
  "$build/tests/$s" --gtest_brief=1 >"$logs/$s.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!suites[@]}"; do
  s=${suites[$i]}
  if ! wait "${pids[$i]}"; then status=1; fi
  echo "== $s under sanitizers"
  cat "$logs/$s.log"
done
exit $status
