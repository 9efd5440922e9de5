#!/usr/bin/env bash
# The main job on the bundled demo data. It installs what is needed, builds the
# programs, generates the synthetic demo recordings and then runs every road:
#   1. preprocesses every recording into an epoch vector file;
#   2. trains the model "demoModel" from the two low-state and the two high-state
#      recordings, cross-validating it first;
#   3. classifies two other recordings of the same montage with it and saves the
#      results as a session folder;
#   4. opens the desktop program; "Review Previously Classified Data" with the session
#      folder shows the results as charts and a summary table.
# With no display, step 4 runs headless instead: the desktop program is driven through
# its pages on a virtual screen (the review of the session, the training pages with the
# feature-selection window, the real-time page) and pictures of them are written.
# Everything the demo writes stays under demo/ (NIMBREL_DEMO_DIR to change that).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
build=build/demo
launcher=""
command -v ccache >/dev/null && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_TESTS=OFF -DNIMBREL_BENCH=OFF $launcher >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

demo="$(realpath -m "${NIMBREL_DEMO_DIR:-$root/demo}")"
data="$demo/nimbrel-data"
app="$root/$build/src/app"
echo "== generating demo recordings in $demo"
bash scripts/make-demo-data.sh "$demo" "$build"

# The command-line programs read their settings from their program folder, whatever
# the working folder: a user layer there whose conf names that folder (absolute paths,
# so that they hold from anywhere) keeps the demo's models, results and log under
# demo/nimbrel-data. A new run of the demo starts from fresh models and results.
rm -rf "$data" "$demo/session"
printf '[dirs]\nconf = %s\nrootDir = %s\ndataDir = %s/\n' "$app" "$data" "$demo" > "$app/Nimbrel.ini"
z="$demo/preprocessedData"

echo "== 1. preprocessing the recordings"
"$app/nimbrel-preprocess" "$demo/"

echo "== 2. training demoModel from the low and high recordings, with cross-validation"
"$app/nimbrel-train" --name demoModel --cross-validate \
  --low "$z/zev_demo_low_1.bin" "$z/zev_demo_low_2.bin" --high "$z/zev_demo_high_3.bin" "$z/zev_demo_high_4.bin"

echo "== 3. classifying the other recordings with demoModel"
session="$demo/session"
mkdir -p "$session"
"$app/nimbrel-classify" --model demoModel "$z/zev_demo_low_7.bin" "$z/zev_demo_high_8.bin" |
  while read -r f; do
    echo "$f"
    [ -f "$f" ] && cp "$f" "$session/"
  done
printf 'M1,%s\nM2,None\nM3,None\n' "$data/models/demoModel" > "$session/modelLabels.txt"
echo "results saved as the session $session"

echo "== 4. the desktop program"
# The desktop program reads the settings of its program folder (the working folder holds
# no defaults file) and needs a display.
cd "$app"
display="${DISPLAY:-}${WAYLAND_DISPLAY:-}"
if [ -n "$display" ]; then
  echo "Choose \"Review Previously Classified Data\" and the folder $session to see the results;"
  echo "\"Classify Data\" > \"Create New Model\" trains a model of your own from the recordings in $demo."
  ./nimbrel
else
  echo "(no display: the program is driven through its pages on a virtual screen)"
  NIMBREL_SESSION="$session" bash "$root/scripts/screenshots.sh" "$demo/screenshots" "$root/$build"
  echo "pictures of the pages: $demo/screenshots/"
fi
echo "demo data and results: $demo (model: $data/models/demoModel, results: $session)"

# Paths as typed from the clone root (absolute for what lies outside it).
here() {
  local p
  p="$(realpath -m --relative-base="$root" "$1")"
  printf '%q' "$p"
}
echo "Next, from $root:"
echo "  classify another recording with demoModel:"
echo "    $(here "$app")/nimbrel-classify --model demoModel $(here "$z/zev_demo_low_9.bin")"
if [ -n "$display" ]; then
  echo "  open the review of the demo's session (\"Review Previously Classified Data\", then the folder $(here "$session")):"
  echo "    (cd $(here "$app") && ./nimbrel)"
else
  echo "  look at the pages of the demo's session in the pictures the demo made:"
  echo "    $(here "$demo/screenshots")/*.png"
  echo "  the desktop program needs a display (DISPLAY or WAYLAND_DISPLAY), and none is set here;"
  echo "  on a virtual one (the window is not seen: the pictures above are what it shows):"
  echo "    (cd $(here "$app") && xvfb-run -a ./nimbrel)"
fi
