#!/usr/bin/env bash
# Runs a command the way the window tests need it: in a virtual display, with a private session
# bus, an unlocked keyring on it (as a desktop has) and a temporary HOME that is removed
# afterwards. The one start-up of every window test:
# CTest hands a test to it, or the test's script re-runs itself through it while
# TOVRIN_VIRTUAL_SESSION is unset.
#   virtual_session.sh COMMAND [ARGS...]
set -euo pipefail
if [[ ${TOVRIN_VIRTUAL_SESSION:-} != 1 ]]; then
  # The display server picks a free display and writes its number: window tests that start at
  # once can never take the same display, as a guess from the lock files can.
  # Display servers started in the same instant can race for one display's lock and one of
  # them gives up: a server that ends before naming its display is started again.
  display_dir=$(mktemp -d)
  xvfb=
  trap '[[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null; wait 2>/dev/null; rm -rf "$display_dir"' EXIT
  display=
  for ((attempt = 1; attempt <= 5; attempt++)); do
    : >"$display_dir/number"
    # -noreset: by default the server resets each time its last client leaves (the check below,
    # every xwininfo of a test, a launcher ended before the next starts) and drops a client
    # still connecting in that instant, which then "cannot open display".
    Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 3>"$display_dir/number" \
      2>"$display_dir/log" &
    xvfb=$!
    for ((tenths = 0; tenths < 300; tenths++)); do
      display=$(head -n 1 "$display_dir/number")
      [[ $display =~ ^[0-9]+$ ]] && break
      display=
      kill -0 "$xvfb" 2>/dev/null || break
      sleep 0.1
    done
    # A display number named is not yet a display that answers: only a server that still runs
    # and answers at its display is used; otherwise another is started.
    if [[ -n $display ]]; then
      for ((tenths = 0; tenths < 50; tenths++)); do
        kill -0 "$xvfb" 2>/dev/null || break
        if xdpyinfo -display ":$display" >/dev/null 2>&1; then
          kill -0 "$xvfb" 2>/dev/null && break 2
          break
        fi
        sleep 0.1
      done
      echo "virtual_session: display :$display does not answer; starting another" >&2
      display=
    fi
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null || true
    sleep "0.$((RANDOM % 5 + 1))"
  done
  if [[ -z $display ]]; then
    echo "virtual_session: no virtual display: $(cat "$display_dir/log")" >&2
    exit 1
  fi
  status=0
  DISPLAY=:$display TOVRIN_VIRTUAL_SESSION=1 dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi
# The toolkit libraries keep caches for the whole run; the dev build would report them at exit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
work=$(mktemp -d)
keyring=
# What ran in the session may still be ending (the launcher writes its files as it exits after
# the driver let it go, the keyring as it is stopped): the folder is removed once they are done,
# within a bound, and a folder left behind is said, never taken for the test's failure.
remove_work() {
  [[ -z $keyring ]] || kill "$keyring" 2>/dev/null || true
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    rm -rf "$work" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "virtual_session: could not remove $work" >&2
  return 0
}
trap remove_work EXIT
export HOME=$work XDG_RUNTIME_DIR=$work
unset XDG_DATA_HOME
# The launcher's update check at ready goes to a closed loopback port, never the real service.
export TOVRIN_LAUNCHER_API=${TOVRIN_LAUNCHER_API:-http://127.0.0.1:1/api/v1}
# Without it the bus would start a keyring that asks for a password nobody can type.
if command -v gnome-keyring-daemon >/dev/null; then
  # 3: a Secret Service was on the bus already; it is used, and left running.
  keyring=$("$(dirname "$0")/../../scripts/start-keyring") || (($? == 3))
fi
"$@"
