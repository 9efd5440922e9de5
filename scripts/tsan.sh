#!/usr/bin/env bash
# Builds the threaded tests under ThreadSanitizer and runs them: the sockets, the
# real-time handler, the live road end to end and its command line, the live classifier
# thread, the live-stream reader and the preprocessing handler in live mode. Any report
# fails the pass. Only those tests are built, with line tables for the reports and with
# warnings as errors: this -O2 build also keeps the warnings of that level (the plain build
# is optimised further). CMAKE_BUILD_PARALLEL_LEVEL sets the number of jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DNIMBREL_TSAN=ON -DNIMBREL_WERROR=ON -DNIMBREL_BENCH=OFF >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target nimbrel_threaded_tests
exe="$build/tests/nimbrel_threaded_tests"
# Some kernels place mappings where this toolchain's ThreadSanitizer cannot run; without
# address randomisation it can.
run=()
if ! "$exe" --gtest_list_tests >/dev/null 2>&1; then
  run=(setarch "$(uname -m)" -R)
fi
export TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1"
# The real-time link whole; of the others, the tests that start threads.
filter='Handler.*:AveragingHandler.*:SocketConnection.*:LiveEndToEnd.*:FrameParser.*:RealtimeCommandLine.*'
filter+=':RealtimeService.*:ClassifierThread.*:LiveReader.*:HandlerTest.LiveRun*'
filter+=':LiveEndToEndSecondNode.*:LiveEndToEndShort.*:RealtimeServiceWritingFiles.*'
echo "== threaded tests under ThreadSanitizer"
"${run[@]}" "$exe" --gtest_brief=1 --gtest_filter="$filter"
# The desktop real-time page (nimbrel_threaded_gui_tests, scripts/tsan-qt.supp) is not
# part of the pass: the toolkit is not instrumented, and leaving its libraries out also
# hides the locks of its event queue, so a job handed to the interface thread is now and
# then reported as a race. It can be run by hand to look for reports in our own code.
