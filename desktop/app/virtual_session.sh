#!/usr/bin/env bash
# Runs a command the way the window tests need it: in a virtual display, with a private session
# bus, an unlocked keyring on it (as a desktop has) and a temporary HOME that is removed
# afterwards. The one start-up of every window test:
# CTest hands a test to it, or the test's script re-runs itself through it while
# TOVRIN_VIRTUAL_SESSION is unset.
#   virtual_session.sh COMMAND [ARGS...]
set -euo pipefail
if [[ ${TOVRIN_VIRTUAL_SESSION:-} != 1 ]]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
    env TOVRIN_VIRTUAL_SESSION=1 "$0" "$@"
fi
# The toolkit libraries keep caches for the whole run; the dev build would report them at exit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
work=$(mktemp -d)
keyring=
trap '[[ -n $keyring ]] && kill "$keyring" 2>/dev/null; rm -rf "$work"' EXIT
export HOME=$work XDG_RUNTIME_DIR=$work
unset XDG_DATA_HOME
# The launcher's update check at ready goes to a closed loopback port, never the real service.
export TOVRIN_LAUNCHER_API=${TOVRIN_LAUNCHER_API:-http://127.0.0.1:1/api/v1}
# Without it the bus would start a keyring that asks for a password nobody can type.
if command -v gnome-keyring-daemon >/dev/null; then
  eval "$(printf '\n' | gnome-keyring-daemon --unlock --components=secrets)"
  keyring=${GNOME_KEYRING_PID:-}
fi
"$@"
