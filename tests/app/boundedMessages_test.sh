#!/usr/bin/env bash
# Settings values and arguments that could flood a message or drive the terminal: a NUL
# byte, a 10 MB value, control characters, a model name of 300 characters holding an
# escape, a port of 5,000 digits. Each program refuses them (exit status 1) in words that
# quote at most 200 characters of a value, with no raw control byte, and writes nothing.
#
#   boundedMessages_test.sh RESOURCES_DIR NIMBREL-SETTINGS NIMBREL-CLASSIFY NIMBREL-REALTIME
set -euo pipefail
set -f  # the arguments below are split on blanks, never globbed
res="$1"
settings="$(basename "$2")" classify="$(basename "$3")" realtime="$(basename "$4")"
tmp="$(realpath "$(mktemp -d)")"
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

prog="$tmp/prog"
mkdir -p "$prog" "$tmp/work"
cp "$2" "$3" "$4" "$prog/"
cp "$res/Nimbrel_defaults.ini" "$res/Nimbrel.def" "$prog/"
export HOME="$tmp/home"
unset XDG_DOCUMENTS_DIR
printf '[dirs]\nconf = user\n' >"$prog/Nimbrel.ini"
printf 'not read' >"$tmp/work/zev_x.bin"
user="$prog/user/Nimbrel.ini"
# The fixed words of a message are short; a value quoted bounded adds at most 200
# characters (an escape "\x1b" counts as one).
maxLine=700

# user-settings lines | program and arguments | words the message must hold
esc_model="$(printf '\033[31m%0300d' 0)"
cases=(
  "rootDir = $tmp/data/n\\0ul|$settings|line 2 holds a NUL byte: \"rootDir = $tmp/data/n\\x00ul\""
  "rootDir = $tmp/data/n\\0ul|$classify --model m $tmp/work/zev_x.bin|line 2 holds a NUL byte"
  "dataSource = BIG|$settings|'channels.xxxx"
  "dataSource = a\\033]0;owned\\007\\001b|$settings|in section 'channels.a\\x1b]0;owned\\x07\\x01b'"
  "|$classify --model $esc_model $tmp/work/zev_x.bin|0...\" is 305 characters long, past the file system's limit of"
  "|$classify --model m $tmp/work/$(printf '%0300d' 0).bin|...\" cannot be used: its part \"0000"
  "|$realtime --model $esc_model --seconds 1|0...\" is 305 characters long, past the file system's limit of"
  "dataInSocketPort = $(printf '%5000s' '' | tr ' ' 9)|$realtime --model m --seconds 1|is \"9999"
  "dataInSocketMode = \\033]0;owned\\007server|$realtime --model m --seconds 1|is \"\\x1b]0;owned\\x07server\"; give server or client"
)

for c in "${cases[@]}"; do
  IFS='|' read -r lines run words <<<"$c"
  label="$(printf '%s' "$run $lines" | cut -c1-60 | tr -dc '[:print:]')"
  rm -rf "$prog/user" "$tmp/data" "$HOME"
  mkdir -p "$prog/user"
  {
    case "$lines" in
      dataSource*) printf '[runtimeOptions]\n' ;;
      dataIn*) printf '[Nimbrel]\n' ;;
      *) printf '[dirs]\n' ;;
    esac
    if [ "$lines" = "dataSource = BIG" ]; then
      printf 'dataSource = '
      head -c 10000000 /dev/zero | tr '\0' x
      printf '\n'
    else
      printf '%b\n' "$lines"
    fi
    printf '[dirs]\nrootDir = %s\n' "$tmp/data" | { [[ "$lines" == rootDir* ]] && cat >/dev/null || cat; }
  } >"$user"
  status=0
  # Word splitting of $run is wanted; the escape model name holds no blank.
  (cd "$tmp/work" && "$prog"/$run) >"$tmp/out" 2>"$tmp/err" || status=$?
  [ "$status" = 1 ] || fail "$label: exit status $status: $(head -c 600 "$tmp/err")"
  grep -qF -- "$words" "$tmp/err" || fail "$label: the message lacks [$words]: $(head -c 600 "$tmp/err")"
  if LC_ALL=C grep -qaP '[\x00-\x09\x0b-\x1f\x7f]' "$tmp/err" "$tmp/out"; then
    fail "$label: a raw control byte: $(head -c 600 "$tmp/err" | od -c | head -5)"
  fi
  long="$(LC_ALL=C awk -v m=$maxLine 'length($0) > m { print length($0) }' "$tmp/err")"
  [ -z "$long" ] || fail "$label: a line of $long bytes: $(head -c 600 "$tmp/err")"
  # A value cut at its NUL would have named another data root.
  [[ "$lines" != rootDir* ]] || [ ! -e "$tmp/data" ] || fail "$label: a data root was made"
  [ ! -e "$HOME" ] || fail "$label: wrote into the home folder: $(ls -A "$HOME")"
  [ "$(ls -A "$tmp/work")" = "zev_x.bin" ] || fail "$label: wrote into the working folder: $(ls -A "$tmp/work")"
done
echo "every message bounded and escaped"
