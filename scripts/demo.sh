#!/usr/bin/env bash
# The main job on the bundled demo data: installs what is needed, builds the programs,
# generates the synthetic demo recordings, preprocesses them into epoch vector files and
# opens the desktop program on them (under a virtual display for 20 s when there is no
# display; set NIMBREL_DEMO_SECONDS to change that).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
build=build/demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_TESTS=OFF -DNIMBREL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

demo="$root/demo"
echo "== generating demo recordings in $demo"
bash scripts/make-demo-data.sh "$demo" "$build"
echo "== preprocessing them"
"$build/src/app/nimbrel-preprocess" "$demo/"
ls -l "$demo/preprocessedData/"

# The desktop program reads its settings from the working folder; a user layer there
# with conf = . keeps the demo's models, results and log under demo/nimbrel-data.
app="$root/$build/src/app"
printf '[dirs]\nconf = .\nrootDir = %s\ndataDir = %s/\n' "$demo/nimbrel-data" "$demo" > "$app/Nimbrel.ini"
cd "$app"
echo "== starting the desktop program"
if [ -n "${DISPLAY:-}" ]; then
  ./nimbrel
else
  timeout "${NIMBREL_DEMO_SECONDS:-20}" xvfb-run -a -s "-screen 0 1280x1024x24" ./nimbrel || true
  echo "(no display: the program ran for ${NIMBREL_DEMO_SECONDS:-20} s on a virtual screen)"
fi
