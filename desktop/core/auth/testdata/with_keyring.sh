#!/bin/sh
# Runs a test program inside a private D-Bus session with an unlocked gnome-keyring holding the
# Secret Service, then stops the daemon it started.
set -eu
if [ -z "${IN_PRIVATE_BUS:-}" ]; then
  IN_PRIVATE_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
home=$(mktemp -d)
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home"
eval "$(printf '\n' | gnome-keyring-daemon --unlock --components=secrets)"
gdbus wait --session --timeout 5 org.freedesktop.secrets
status=0
TOVRIN_KEYRING=1 "$@" || status=$?
[ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null || true
rm -rf "$home"
exit "$status"
