#!/usr/bin/env bash
# Builds the threaded suites under ThreadSanitizer and runs their threaded tests: the
# sockets, the real-time handler and the live road end to end, the live classifier
# thread, the live-stream reader and the preprocessing handler in live mode. Any report
# fails the pass.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_TSAN=ON -DNIMBREL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target nimbrel_realtime_tests nimbrel_models_tests nimbrel_recordings_tests \
  nimbrel_preprocessing_tests
# Newer kernels place mappings where this toolchain's ThreadSanitizer cannot run; without
# address randomisation it can.
run=()
if ! "$build/tests/nimbrel_realtime_tests" --gtest_list_tests >/dev/null 2>&1; then
  run=(setarch "$(uname -m)" -R)
fi
export TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1 report_signal_unsafe=0"
status=0
suite() {
  echo "== $1 under ThreadSanitizer (${2:-all})"
  if ! "${run[@]}" "$build/tests/$1" --gtest_brief=1 ${2:+--gtest_filter=$2}; then status=1; fi
}
suite nimbrel_realtime_tests
suite nimbrel_models_tests 'ClassifierThread.*'
suite nimbrel_recordings_tests 'LiveReader.*:RelvantSocket*'
suite nimbrel_preprocessing_tests '*Live*'
exit $status
