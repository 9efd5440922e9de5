#!/usr/bin/env bash
# With HOME unset (a service, a cron job) the data root comes from the user's entry in the
# user database: one data root from any working folder. A user without a home folder there
# is refused naming HOME, never given a folder relative to the working folder.
# nimbrel-settings reads the settings as the other programs do and creates nothing, so
# the real home folder is never written.
#
#   homeUnset_test.sh RESOURCES_DIR NIMBREL-SETTINGS
set -euo pipefail
res="$1"
tmp="$(realpath "$(mktemp -d)")"
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"  # readable by the user without an entry below
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
prog="$tmp/prog"
mkdir -p "$prog" "$tmp/a" "$tmp/b/c"
cp "$2" "$res/Nimbrel_defaults.ini" "$res/Nimbrel.def" "$prog/"
chmod -R a+rX "$tmp"

# RUNNER... : runs nimbrel-settings from both working folders with HOME unset; prints the
# data roots, or "refused" for a refusal that names HOME.
roots() {
  for work in "$tmp/a" "$tmp/b/c"; do
    status=0
    (cd "$work" && env -u HOME -u XDG_DOCUMENTS_DIR "$@" "$prog/nimbrel-settings") >"$tmp/out" 2>"$tmp/err" || status=$?
    if [ "$status" = 0 ]; then
      sed -n 's/^data root: *//p' "$tmp/out"
    elif [ "$status" = 1 ] && grep -q "HOME is not set and the user database has no home folder for this user; set HOME" "$tmp/err"; then
      echo refused
    else
      fail "from $work: exit status $status: $(cat "$tmp/err")"
    fi
    [ -z "$(ls -A "$work")" ] || fail "wrote into the working folder $work: $(ls -A "$work")"
  done
}

home="$(getent passwd "$(id -u)" | cut -d: -f6 || true)"
if [ -n "$home" ]; then
  want="$home/Documents/Zorvat/Nimbrel/"
else
  want=refused
fi
got="$(roots)"
[ "$got" = "$(printf '%s\n%s' "$want" "$want")" ] || fail "this user: [$got], wanted [$want] twice"

# A user the database does not know, where a user namespace can give one.
if unshare --user --map-user=4242 --map-group=4242 true 2>/dev/null && [ -z "$(getent passwd 4242 || true)" ]; then
  got="$(roots unshare --user --map-user=4242 --map-group=4242)"
  [ "$got" = "$(printf 'refused\nrefused')" ] || fail "a user without an entry: [$got]"
else
  echo "(no user namespace here: the refusal is not tried)"
fi
echo "one data root without HOME, or a refusal naming it"
