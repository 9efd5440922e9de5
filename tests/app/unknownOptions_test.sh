#!/usr/bin/env bash
# Every program and developer tool names an unknown option as unknown, exits with 2 and
# writes nothing (neither in the working folder nor in the home folder), also where an
# option's value or a file name is expected.
#
#   unknownOptions_test.sh PROGRAM...
set -euo pipefail
tmp="$(realpath "$(mktemp -d)")"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" QT_QPA_PLATFORM=offscreen
unset XDG_DOCUMENTS_DIR
mkdir -p "$tmp/work"
cd "$tmp/work"
failed=0
for program in "$@"; do
  name="$(basename "$program")"
  status=0
  timeout 60 "$program" --bogus >"$tmp/out" 2>"$tmp/err" || status=$?
  if [ "$status" -ne 2 ] || ! grep -qE 'unknown option "--bogus"$' "$tmp/err"; then
    echo "FAIL: $name --bogus: exit status $status, said: $(cat "$tmp/err")" >&2
    failed=1
  fi
  if [ -n "$(ls -A "$tmp/work")" ] || [ -e "$HOME" ]; then
    echo "FAIL: $name --bogus wrote $(ls -A "$tmp/work") $(ls -A "$HOME" 2>/dev/null)" >&2
    failed=1
    rm -rf "${tmp:?}/work/"* "$HOME"
  fi
done
# An option where a value or a file name could stand is refused the same way.
misplaced() {
  case "$1" in
    nimbrel-train) echo "-v|--name m -v|--name m --low -v|--name m --low a.bin --high -v" ;;
    nimbrel-classify) echo "--model -v x|--model m x -v" ;;
    nimbrel-realtime) echo "--model -v|--seconds -v --model m" ;;
    nimbrel-preprocess) echo "-v|x.csv -v" ;;
    nimbrel-settings) echo "-v|. -v" ;;
    nimbrel-screenshots) echo "--model -v|out -v" ;;
    nimbrel-make-recordings) echo "--out -v|--name -v" ;;
    nimbrel-live-sim) echo "--host -v x.csv|x.csv -v" ;;
    nimbrel-results-client) echo "--port -v|--host -v" ;;
    nimbrel) echo "-v" ;;
  esac
}
for program in "$@"; do
  name="$(basename "$program")"
  IFS='|' read -r -a lines <<<"$(misplaced "$name")"
  for line in "${lines[@]}"; do
    read -r -a args <<<"$line"
    status=0
    timeout 60 "$program" "${args[@]}" >"$tmp/out" 2>"$tmp/err" || status=$?
    if [ "$status" -ne 2 ] || ! grep -q 'unknown option "-v"' "$tmp/err"; then
      echo "FAIL: $name $line: exit status $status, said: $(head -c 300 "$tmp/err")" >&2
      failed=1
    fi
  done
  rm -rf "${tmp:?}/work/"* "$HOME"
done
[ "$failed" -eq 0 ] && echo "$# programs name an unknown option"
exit "$failed"
