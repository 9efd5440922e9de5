#!/usr/bin/env bash
# Every program and developer tool names an unknown option as unknown, exits with 2 and
# writes nothing (neither in the working folder nor in the home folder), also where an
# option's value or a file name is expected; so is an option of one value given twice.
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
# An option that takes one value, given twice, is a bad command line too: the program
# names it instead of taking one of the values. (The option, then the arguments.)
repeated() {
  case "$1" in
    nimbrel-train) echo "--name --name a --name b --low x.bin --high y.bin|--kfold --name a --low x.bin --high y.bin --kfold 3 --kfold 4" ;;
    nimbrel-realtime) echo "--seconds --model m --seconds 1 --seconds 2" ;;
    nimbrel-screenshots) echo "--model out --low a --high b --model x --model y|--session out --session s --session t --low a --high b" ;;
    nimbrel-make-recordings) echo "--out --out a --out b|--duration --duration 5 --duration=6" ;;
    nimbrel-live-sim) echo "--port --port 1 --port 2 x.csv|--host --host a --speed 2 --host b x.csv" ;;
    nimbrel-results-client) echo "--seconds --seconds 1 --seconds 2|--host --host a --host b" ;;
  esac
}
for program in "$@"; do
  name="$(basename "$program")"
  IFS='|' read -r -a lines <<<"$(repeated "$name")"
  for line in "${lines[@]}"; do
    read -r option args <<<"$line"
    read -r -a args <<<"$args"
    status=0
    timeout 60 "$program" "${args[@]}" >"$tmp/out" 2>"$tmp/err" || status=$?
    if [ "$status" -ne 2 ] || ! grep -q -- "$option is given more than once" "$tmp/err"; then
      echo "FAIL: $name ${args[*]}: exit status $status, said: $(head -c 300 "$tmp/err")" >&2
      failed=1
    fi
  done
  rm -rf "${tmp:?}/work/"* "$HOME"
done
# Without a path nimbrel-preprocess says why and how on standard error, nothing on
# standard output.
for program in "$@"; do
  [ "$(basename "$program")" = nimbrel-preprocess ] || continue
  status=0
  timeout 60 "$program" >"$tmp/out" 2>"$tmp/err" || status=$?
  if [ "$status" -ne 2 ] || [ -s "$tmp/out" ] || ! grep -q "You must provide either a file name" "$tmp/err" ||
    ! grep -q "^Usage: nimbrel-preprocess" "$tmp/err"; then
    echo "FAIL: nimbrel-preprocess without a path: exit status $status, out: $(head -c 300 "$tmp/out"), err: $(head -c 300 "$tmp/err")" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "$# programs name an unknown option"
exit "$failed"
