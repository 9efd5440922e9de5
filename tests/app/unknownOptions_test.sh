#!/usr/bin/env bash
# Every program and developer tool names an unknown option as unknown, exits with 2 and
# writes nothing (neither in the working folder nor in the home folder).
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
[ "$failed" -eq 0 ] && echo "$# programs name an unknown option"
exit "$failed"
