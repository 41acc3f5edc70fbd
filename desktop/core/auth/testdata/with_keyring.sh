#!/bin/sh
# Runs a test program inside a private D-Bus session with an unlocked gnome-keyring holding the
# Secret Service, then stops the daemon it started. The daemon's pid is TOVRIN_KEYRING_PID for
# tests that make it stop answering.
set -eu
if [ -z "${IN_PRIVATE_BUS:-}" ]; then
  IN_PRIVATE_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
home=$(mktemp -d)
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home"
eval "$(printf '\n' | gnome-keyring-daemon --unlock --components=secrets)"
gdbus wait --session --timeout 5 org.freedesktop.secrets
# The daemon forks away and says nothing of itself: the bus names the owner's pid.
pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets |
  sed -n 's/^(uint32 \([0-9]*\),)$/\1/p')
status=0
TOVRIN_KEYRING=1 TOVRIN_KEYRING_PID="$pid" "$@" || status=$?
[ -n "$pid" ] && kill -CONT "$pid" 2>/dev/null && kill "$pid" 2>/dev/null || true
rm -rf "$home"
exit "$status"
