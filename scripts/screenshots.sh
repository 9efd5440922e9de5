#!/usr/bin/env bash
# Screenshots of the classification road, taken under a virtual display: the test that
# clicks through the road on generated recordings and a generated model saves one PNG
# file per page it visits (root, modelSelection, selectClassifyFiles, classifyingWindow,
# graph, summary).
#
#   scripts/screenshots.sh OUTDIR [BUILDDIR]
#
# BUILDDIR (default build/) is configured and built when needed.
set -euo pipefail
if [ $# -lt 1 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
  echo "usage: scripts/screenshots.sh OUTDIR [BUILDDIR]"
  [ $# -ge 1 ] && exit 0 || exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$1"
out="$(cd "$1" && pwd)"
build="${2:-$root/build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target nimbrel_gui_tests >/dev/null
NIMBREL_SCREENSHOT_DIR="$out" NIMBREL_GUI_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$build/tests/nimbrel_gui_tests" --gtest_filter='ClassificationRoad.ClickedThroughOnGeneratedRecordingsAndAModel'
ls "$out"/*.png
