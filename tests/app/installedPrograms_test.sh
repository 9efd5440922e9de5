#!/usr/bin/env bash
# The installed program folder: `cmake --install` into a temporary prefix, then the
# command-line programs run from an unrelated working folder (one with settings of its
# own) on generated recordings. They must read the settings of their own folder, agree
# on them with nimbrel-settings, and find the model they trained. The per-user folder is
# named relative to the program folder, and so found from any working folder; the
# desktop program, started (offscreen) from a folder without settings, reads them too.
#
#   installedPrograms_test.sh BUILDDIR MAKE_RECORDINGS_PROGRAM
set -euo pipefail
build="$1"
gen="$2"
tmp="$(realpath "$(mktemp -d)")"
desktop=""
trap '[ -z "$desktop" ] || kill "$desktop" 2>/dev/null || true; rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# The value of one line of nimbrel-settings' report.
field() { sed -n "s/^$1: *//p" <<<"$2"; }

prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
bin="$prefix/bin"
for f in nimbrel nimbrel-preprocess nimbrel-train nimbrel-classify nimbrel-realtime nimbrel-settings \
  nimbrel-live-sim nimbrel-results-client Nimbrel_defaults.ini Nimbrel.def; do
  [ -f "$bin/$f" ] || fail "the installed program folder lacks $f"
done

# The program folder names the per-user folder; the per-user file names the data root and
# turns cross-validation off (so a statistic file would show that it was not read).
mkdir -p "$bin/settings" "$tmp/work" "$tmp/rec"
printf '[dirs]\nconf = settings\n' >"$bin/Nimbrel.ini"
printf '[dirs]\nrootDir = %s/data\n[runtimeOptions]\nrun_CV = 0\n' "$tmp" >"$bin/settings/Nimbrel.ini"
# Settings in the working folder, which the command-line programs must not read.
printf '[dirs]\nconf = %s/decoy\nrootDir = %s/decoy\n' "$tmp" "$tmp" >"$tmp/work/Nimbrel.ini"
export HOME="$tmp/home"
unset XDG_DOCUMENTS_DIR
export PATH="$bin:$PATH"
# The live tools run by name, as the README's live section uses them.
for t in nimbrel-live-sim nimbrel-results-client; do
  "$t" --help >"$tmp/help" && grep -q "^usage: $t" "$tmp/help" || fail "the installed $t does not run by name"
done

for r in low:1 low:2 high:3 high:4 low:5; do
  "$gen" --out "$tmp/rec" --rate 256 --quiet --state "${r%%:*}" --seed "${r##*:}" --duration 60 \
    --name "r_${r%%:*}_${r##*:}"
done

cd "$tmp/work"
report="$(nimbrel-settings)" || fail "nimbrel-settings failed"
[ "$(field settings "$report")" = "$bin/Nimbrel_defaults.ini + $bin/settings/Nimbrel.ini" ] ||
  fail "nimbrel-settings names other settings files:"$'\n'"$report"
[ "$(field "conf from" "$report")" = "$bin/Nimbrel.ini" ] || fail "conf is not read from the program folder:"$'\n'"$report"
root="$(field "data root" "$report")"
[ "$root" = "$tmp/data/" ] || fail "nimbrel-settings reports the data root \"$root\""
# The program folder given by name, from yet another folder, reads the same files.
[ "$(cd "$tmp/rec" && nimbrel-settings "$bin")" = "$report" ] || fail "nimbrel-settings PROGRAM_FOLDER differs"

nimbrel-preprocess "$tmp/rec" >"$tmp/preprocess.log" 2>&1 || fail "nimbrel-preprocess: $(cat "$tmp/preprocess.log")"
z="$tmp/rec/preprocessedData"
nimbrel-train --name m --low "$z/zev_r_low_1.bin" "$z/zev_r_low_2.bin" --high "$z/zev_r_high_3.bin" \
  "$z/zev_r_high_4.bin" >"$tmp/train.log" 2>&1 || fail "nimbrel-train: $(cat "$tmp/train.log")"
model="$(tail -n 1 "$tmp/train.log")"
[ "${model%/}" = "${root}models/m" ] && [ -d "$model" ] || fail "the model is not in the data root: $(cat "$tmp/train.log")"
[ -z "$(ls -A "${root}statistic" 2>/dev/null)" ] || fail "cross-validation ran: the per-user settings were not read"
cmp -s "${model%/}/Nimbrel.ini" "$bin/settings/Nimbrel.ini" || fail "the model folder lacks a copy of the per-user settings"
nimbrel-classify --model m "$z/zev_r_low_5.bin" >"$tmp/classify.log" 2>&1 ||
  fail "nimbrel-classify: $(cat "$tmp/classify.log")"
out="$(tail -n 1 "$tmp/classify.log")"
[ "${out#"$root"}" != "$out" ] && [ -s "$out" ] || fail "no classification output in the data root: $(cat "$tmp/classify.log")"

# Nothing went to the working folder's settings or to the user's documents folder.
[ ! -e "$tmp/decoy" ] || fail "the working folder's settings were read"
[ ! -e "$tmp/home" ] || fail "the programs wrote into the home folder"
[ "$(ls -A "$tmp/work")" = "Nimbrel.ini" ] || fail "the programs wrote into the working folder: $(ls -A "$tmp/work")"

# conf = . names the program folder itself, from any working folder.
printf '[dirs]\nconf = .\nrootDir = %s/dot\n' "$tmp" >"$bin/Nimbrel.ini"
dot="$(cd "$tmp/rec" && nimbrel-settings)" || fail "nimbrel-settings with conf = . failed"
[ "$(field settings "$dot")" = "$bin/Nimbrel_defaults.ini + $bin/Nimbrel.ini" ] &&
  [ "$(field "data root" "$dot")" = "$tmp/dot/" ] || fail "conf = . is not the program folder:"$'\n'"$dot"

# The desktop program from a folder without settings: it reads those of its program
# folder (the data root it makes is the sign) and is still running a moment later, with
# no run-log entry anywhere.
printf '[dirs]\nconf = settings\n' >"$bin/Nimbrel.ini"
printf '[dirs]\nrootDir = %s/desk\n' "$tmp" >"$bin/settings/Nimbrel.ini"
mkdir -p "$tmp/elsewhere"
cd "$tmp/elsewhere"
QT_QPA_PLATFORM=offscreen nimbrel >"$tmp/desktop.log" 2>&1 &
desktop=$!
for _ in $(seq 100); do
  [ ! -d "$tmp/desk/models" ] || break
  kill -0 "$desktop" 2>/dev/null || fail "nimbrel ended at start-up: $(cat "$tmp/desktop.log")"
  sleep 0.2
done
[ -d "$tmp/desk/models" ] || fail "nimbrel did not read its program folder's settings: $(cat "$tmp/desktop.log")"
sleep 1
kill -0 "$desktop" 2>/dev/null || fail "nimbrel ended after reading its settings: $(cat "$tmp/desktop.log")"
kill "$desktop"
wait "$desktop" 2>/dev/null || true
desktop=""
[ ! -e "$tmp/desk/Nimbrel_runlog.txt" ] || fail "nimbrel crashed: $(cat "$tmp/desk/Nimbrel_runlog.txt")"
[ ! -e "$tmp/home" ] || fail "nimbrel wrote into the home folder"
[ -z "$(ls -A "$tmp/elsewhere")" ] || fail "nimbrel wrote into its working folder: $(ls -A "$tmp/elsewhere")"
echo "installed programs agree on the settings of $bin"
