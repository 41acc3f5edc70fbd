#!/bin/sh
# scripts/start-keyring on a session bus that already has a Secret Service, as a desktop's has:
# whether that keyring is unlocked or not, the script reports no pid and ends with 3 saying so,
# and the daemon it found keeps running. Then, on a bus with none, it starts one of its own and
# reports that one. Runs in a private D-Bus session; without the programs it needs this ends
# with 77 (the tests' skip code), or fails where CI is set.
set -eu
unavailable() {
  if [ -n "${CI:-}" ]; then
    echo "start_keyring_test: CI is set, so this test may not skip: $*" >&2
    exit 1
  fi
  echo "start_keyring_test: skipped, $*"
  exit 77
}
if [ -z "${IN_PRIVATE_BUS:-}" ]; then
  for program in dbus-run-session dbus-daemon gnome-keyring-daemon gdbus timeout; do
    command -v "$program" >/dev/null 2>&1 || unavailable "$program not found"
  done
  IN_PRIVATE_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
start_keyring="$(dirname "$0")/../../../../scripts/start-keyring"
home=$(mktemp -d)
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home"
theirs=
ours=
cleanup() {
  for pid in $theirs $ours; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$home"
}
trap cleanup EXIT
fail() { echo "start_keyring_test: $*" >&2; exit 1; }
owner() {
  gdbus call --session --timeout 5 --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null |
    sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
}
# Starts the daemon that was there first, with or without its keyring unlocked, and waits
# (bounded) until it owns the name.
start_theirs() {
  if [ "$1" = unlocked ]; then
    printf '\n' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  else
    gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1 &
  fi
  theirs=$!
  gdbus wait --session --timeout 30 org.freedesktop.secrets || fail "the first daemon did not start"
  [ "$(owner)" = "$theirs" ] || fail "the bus names $(owner), not the first daemon $theirs"
}

for keyring in unlocked locked; do
  start_theirs "$keyring"
  status=0
  reported=$(timeout 60 "$start_keyring" 2>"$home/err") || status=$?
  kill -0 "$theirs" 2>/dev/null ||
    fail "the $keyring daemon that was there no longer runs; it said: $(cat "$home/err")"
  [ "$(owner)" = "$theirs" ] || fail "the bus names $(owner), not the $keyring daemon $theirs"
  [ -z "$reported" ] || fail "with a $keyring one there, it reported pid $reported (theirs: $theirs)"
  [ "$status" = 3 ] || fail "with a $keyring one there, it ended with $status: $(cat "$home/err")"
  grep -q "already" "$home/err" || fail "with a $keyring one there, it said: $(cat "$home/err")"
  kill "$theirs"
  # The name is free again before the next row (bounded).
  tries=0
  while [ -n "$(owner)" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || fail "the $keyring daemon did not let go of the name"
    sleep 0.1
  done
  theirs=
done

# Nobody there: it starts its own and reports it, unlocked.
ours=$(timeout 60 "$start_keyring") || fail "it did not start a keyring on a free bus"
[ -n "$ours" ] && [ "$(owner)" = "$ours" ] || fail "it reported $ours; the bus names $(owner)"
echo "start_keyring_test: ok"
