#!/usr/bin/env bash
# Settings values that cannot be expanded: the programs refuse them before any work
# (exit status 1), naming the file, the key and why, whichever layer holds the broken
# value and even when the other layer has a good one. Nothing is written: no data root,
# no per-user folder, nothing in the working or the documents folder.
#
#   brokenSettings_test.sh RESOURCES_DIR PROGRAM...   (nimbrel-settings, nimbrel-classify)
set -euo pipefail
res="$1"
shift
tmp="$(realpath "$(mktemp -d)")"
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

prog="$tmp/prog"
mkdir -p "$prog" "$tmp/work"
cp "$@" "$prog/"
cp "$res/Nimbrel_defaults.ini" "$res/Nimbrel.def" "$prog/"
cp "$res/Nimbrel_defaults.ini" "$tmp/shipped.ini"
export HOME="$tmp/home"
unset XDG_DOCUMENTS_DIR
# The per-user folder is named relative to the program folder.
printf '[dirs]\nconf = user\n' >"$prog/Nimbrel.ini"
printf 'not read' >"$tmp/work/zev_x.bin"

# name | the [dirs] lines that replace the good rootDir | why
cases=(
  "itself|rootDir = %(rootDir)s/x|it refers to itself"
  "circle|rootDir = %(a)s\na = %(rootDir)s|its references go round in a circle: rootdir -> a -> rootdir"
  "missing key|rootDir = %(nosuch)s/x|it refers to the missing key 'nosuch'"
  "lone percent|rootDir = 100%|a \"%\" that starts no reference"
)
good="rootDir = $tmp/data"

for layer in user defaults; do
  for c in "${cases[@]}"; do
    IFS='|' read -r name lines why <<<"$c"
    rm -rf "$prog/user"
    mkdir -p "$prog/user"
    if [ "$layer" = user ]; then
      cp "$tmp/shipped.ini" "$prog/Nimbrel_defaults.ini"
      printf '[dirs]\n%b\n' "$lines" >"$prog/user/Nimbrel.ini"
      file="$prog/user/Nimbrel.ini"
    else
      sed "s|^rootDir = .*|$lines|" "$tmp/shipped.ini" >"$prog/Nimbrel_defaults.ini"
      printf '[dirs]\n%s\n' "$good" >"$prog/user/Nimbrel.ini"
      file="$prog/Nimbrel_defaults.ini"
    fi
    want="settings file \"$file\": key 'rootDir' of section 'dirs' cannot be expanded: $why"
    for run in "nimbrel-settings" "nimbrel-classify --model m $tmp/work/zev_x.bin"; do
      label="$name in the $layer layer, ${run%% *}"
      status=0
      (cd "$tmp/work" && "$prog"/$run) >"$tmp/out" 2>"$tmp/err" || status=$?
      [ "$status" = 1 ] || fail "$label: exit status $status: $(cat "$tmp/err")"
      grep -qF -- "$want" "$tmp/err" || fail "$label: the message lacks [$want]: $(cat "$tmp/err")"
      [ ! -s "$tmp/out" ] || fail "$label: printed a report: $(cat "$tmp/out")"
      [ ! -e "$tmp/data" ] && [ ! -e "$tmp/home" ] || fail "$label: a data root was made"
      [ "$(ls -A "$tmp/work")" = "zev_x.bin" ] || fail "$label: wrote into the working folder: $(ls -A "$tmp/work")"
      [ -z "$(ls -A "$prog/user")" ] || [ "$(ls -A "$prog/user")" = "Nimbrel.ini" ] ||
        fail "$label: wrote into the per-user folder: $(ls -A "$prog/user")"
    done
  done
done
echo "broken references refused in both layers"
