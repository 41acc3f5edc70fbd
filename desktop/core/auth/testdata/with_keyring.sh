#!/bin/sh
# Runs a test program inside a private D-Bus session with an unlocked gnome-keyring holding the
# Secret Service, then stops the daemon it started. The daemon's pid is TOVRIN_KEYRING_PID for
# tests that make it stop answering. When the keyring can't be started the program is not run:
# this ends with 77, the tests' skip code, saying why; where CI is set (not empty) it fails
# instead, so that a check cannot pass without the tests it is meant to run.
set -eu
unavailable() {
  if [ -n "${CI:-}" ]; then
    echo "with_keyring.sh: CI is set, so this test may not skip: $*" >&2
    exit 1
  fi
  echo "with_keyring.sh: skipped, $*"
  exit 77
}
if [ -z "${IN_PRIVATE_BUS:-}" ]; then
  for program in dbus-run-session dbus-daemon gnome-keyring-daemon gdbus; do
    command -v "$program" >/dev/null 2>&1 || unavailable "$program not found"
  done
  IN_PRIVATE_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
home=$(mktemp -d)
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home"
pid=$("$(dirname "$0")/../../../../scripts/start-keyring") ||
  { rm -rf "$home"; unavailable "no keyring of its own got ready (the line above says why)"; }
status=0
TOVRIN_KEYRING=1 TOVRIN_KEYRING_PID="$pid" "$@" || status=$?
kill -CONT "$pid" 2>/dev/null && kill "$pid" 2>/dev/null || true
rm -rf "$home"
exit "$status"
