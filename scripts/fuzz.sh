#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short, bounded time on a
# copy of its seed corpus. Fails when a target crashes, leaks or reports an error.
# FUZZ_SECONDS overrides the time per target (default 20); FUZZ_BUDGET_SECONDS, when set,
# bounds the processor time of all targets together, the time per target shrinking as
# targets are added. Only the targets are built, in the sanitizer build the core tests
# share (scripts/asan-build.sh); they run side by side, as many at a time as there are
# jobs (CMAKE_BUILD_PARALLEL_LEVEL, default every core), each on a core of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# libFuzzer's runtime is only a recommendation of clang's Debian package.
if ! dpkg-query -W -f='${Status}' libclang-rt-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends libclang-rt-dev
fi

seconds=${FUZZ_SECONDS:-20}
build=build/asan
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
bash scripts/asan-build.sh
targets=()
for dir in fuzz/corpus/*/; do
  targets+=("$(basename "$dir")")
done
if [ -n "${FUZZ_BUDGET_SECONDS:-}" ]; then
  share=$((FUZZ_BUDGET_SECONDS / ${#targets[@]}))
  [ "$share" -ge 1 ] || share=1
  [ "$share" -ge "$seconds" ] || seconds=$share
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
# The targets rewrite one scratch file per input: keep it in memory where possible.
if [ -d /dev/shm ]; then scratch=$(mktemp -d -p /dev/shm); else scratch=$(mktemp -d); fi
export NIMBREL_FUZZ_SCRATCH="$scratch"
trap 'rm -rf "$work" "$scratch"' EXIT
fuzzOne() {
  local t=$1 status=0
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  cp -r "fuzz/corpus/$t/." "$work/$t/corpus/"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" >"$work/$t/log" 2>&1 || status=$?
  echo "$status" >"$work/$t/status"
}
echo "== ${#targets[@]} fuzz targets for ${seconds} s each, $jobs at a time"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzzOne "$t" &
done
wait
failed=0
for t in "${targets[@]}"; do
  echo "== fuzz_$t"
  if [ "$(cat "$work/$t/status" 2>/dev/null)" != 0 ]; then
    failed=1
    tail -n 60 "$work/$t/log"
    mkdir -p "$build/artifacts/$t"
    cp -r "$work/$t/artifacts/." "$build/artifacts/$t/" 2>/dev/null || true
    echo "fuzz_$t FAILED; inputs kept in $build/artifacts/$t/"
  else
    grep -E "stat::number_of_executed_units|Done" "$work/$t/log" | tail -n 2 || true
    echo "fuzz_$t passed"
  fi
done
exit "$failed"
