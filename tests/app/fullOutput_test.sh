#!/usr/bin/env bash
# Every program's exit status says whether its words got out: standard output on a full
# device makes it exit 1 and say so on standard error; a reader that closes the pipe
# early is no failure; a bad command line stays 2 when standard error is full too.
#
#   fullOutput_test.sh PROGRAM...
set -uo pipefail
tmp="$(realpath "$(mktemp -d)")"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" QT_QPA_PLATFORM=offscreen
unset XDG_DOCUMENTS_DIR
mkdir -p "$tmp/work"
cd "$tmp/work"
[ -w /dev/full ] || { echo "no /dev/full here"; exit 0; }
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
for program in "$@"; do
  name="$(basename "$program")"
  timeout 60 "$program" --help >/dev/full 2>"$tmp/err"
  status=$?
  [ "$status" -eq 1 ] || fail "$name --help >/dev/full: exit status $status"
  grep -q "^$name: cannot write standard output: No space left on device$" "$tmp/err" ||
    fail "$name --help >/dev/full said: $(head -c 300 "$tmp/err")"
  timeout 60 "$program" --bogus >/dev/null 2>/dev/full
  status=$?
  [ "$status" -eq 2 ] || fail "$name --bogus 2>/dev/full: exit status $status"
  # With SIGPIPE ignored a write to a closed pipe fails with EPIPE: still no failure.
  (trap '' PIPE; timeout 60 "$program" --help 2>"$tmp/err" | true; exit "${PIPESTATUS[0]}")
  status=$?
  [ "$status" -eq 0 ] || fail "$name --help | true: exit status $status, said: $(head -c 300 "$tmp/err")"
done
# A program's ordinary output, not only its usage.
for program in "$@"; do
  if [ "$(basename "$program")" = nimbrel-settings ]; then
    timeout 60 "$program" >/dev/full 2>/dev/null
    status=$?
    [ "$status" -eq 1 ] || fail "nimbrel-settings >/dev/full: exit status $status"
  fi
done
[ "$failed" -eq 0 ] && echo "$# programs tell a full standard output"
exit "$failed"
