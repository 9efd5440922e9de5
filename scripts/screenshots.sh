#!/usr/bin/env bash
# Pictures of the desktop program's pages, taken on a virtual screen when there is no
# display, one PNG file per page:
#   - nimbrel-screenshots walks the main menu, the review pages of a saved session, the
#     model selection page, the training pages with the feature-selection window and a
#     real training, the real-time page and the help window;
#   - when BUILDDIR has the tests, the test that clicks through the classification road
#     on generated recordings and a generated model adds its pages (root,
#     modelSelection, selectClassifyFiles, classifyingWindow, graph, summary).
#
#   scripts/screenshots.sh OUTDIR [BUILDDIR]
#
# BUILDDIR (default build/) is configured and built when needed. NIMBREL_SESSION names a
# saved session folder for the review pages; without one, a small one is made first the
# way the main job makes its own: short generated recordings are preprocessed, a model
# is trained from them and two recordings are classified with it. Everything runs in a
# scratch copy of the programs, so no settings or models of a real user (or of
# scripts/demo.sh) are touched.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -lt 1 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
  echo "usage: scripts/screenshots.sh OUTDIR [BUILDDIR]"
  [ $# -ge 1 ] && exit 0 || exit 2
fi
out="$(realpath -m "$1")"
session="${NIMBREL_SESSION:+$(realpath -m "$NIMBREL_SESSION")}"
build="$(realpath -m "${2:-$root/build}")"
"$root/scripts/install-deps.sh"

if [ ! -f "$build/CMakeCache.txt" ]; then
  launcher=""
  command -v ccache >/dev/null && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $launcher >/dev/null
fi
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target nimbrel-screenshots nimbrel-make-recordings nimbrel-preprocess nimbrel-train \
  nimbrel-classify nimbrel >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prog="$work/prog"
mkdir -p "$prog" "$work/rec" "$out"
find "$build/src/app" -maxdepth 1 -type f -name 'nimbrel*' -perm -u+x -exec cp {} "$prog/" \;
cp "$root"/resources/* "$prog/"
printf '[dirs]\nconf = .\nrootDir = %s\ndataDir = %s/\n[Nimbrel]\ndataInSocketPort = 0\nclassificationResultsSocketPort = 0\n' "$work/data" "$work/rec" > "$prog/Nimbrel.ini"

gen="$build/tools/nimbrel-make-recordings"
for spec in low:1 low:2 high:3 high:4 low:5 high:6; do
  "$gen" --out "$work/rec" --rate 256 --quiet --format relvanter --state "${spec%%:*}" --seed "${spec##*:}" \
    --duration 60 --name "shot_${spec%%:*}_${spec##*:}"
done

cd "$prog"
if [ -z "$session" ]; then
  z="$work/rec/preprocessedData"
  ./nimbrel-preprocess "$work/rec/shot_low_5.csv" "$work/rec/shot_high_6.csv" \
    "$work/rec/shot_low_1.csv" "$work/rec/shot_low_2.csv" "$work/rec/shot_high_3.csv" "$work/rec/shot_high_4.csv" >/dev/null
  ./nimbrel-train --name reviewModel --low "$z/zev_shot_low_1.bin" "$z/zev_shot_low_2.bin" \
    --high "$z/zev_shot_high_3.bin" "$z/zev_shot_high_4.bin" >/dev/null
  session="$work/session"
  mkdir -p "$session"
  ./nimbrel-classify --model reviewModel "$z/zev_shot_low_5.bin" "$z/zev_shot_high_6.bin" |
    while read -r f; do [ -f "$f" ] && cp "$f" "$session/"; done
  printf 'M1,%s\nM2,None\nM3,None\n' "$work/data/models/reviewModel" > "$session/modelLabels.txt"
fi

shots=(./nimbrel-screenshots "$out" --session "$session"
  --low "$work/rec/shot_low_1.csv" --low "$work/rec/shot_low_2.csv"
  --high "$work/rec/shot_high_3.csv" --high "$work/rec/shot_high_4.csv")
if [ -n "${DISPLAY:-}" ]; then
  "${shots[@]}"
elif command -v xvfb-run >/dev/null; then
  xvfb-run -a -s "-screen 0 1280x1024x24" "${shots[@]}"
else
  QT_QPA_PLATFORM=offscreen "${shots[@]}"
fi

# The classification road's pages, from its click-through test.
if grep -q '^NIMBREL_TESTS:BOOL=ON' "$build/CMakeCache.txt" && command -v xvfb-run >/dev/null; then
  cmake --build "$build" --target nimbrel_gui_tests >/dev/null
  NIMBREL_SCREENSHOT_DIR="$out" NIMBREL_GUI_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x1024x24" \
    "$build/tests/nimbrel_gui_tests" --gtest_filter='ClassificationRoad.ClickedThroughOnGeneratedRecordingsAndAModel' >/dev/null
  ls "$out"/*.png
fi
echo "screenshots written to $out/"
