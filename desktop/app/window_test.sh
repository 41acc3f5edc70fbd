#!/usr/bin/env bash
# The real window in a virtual display with a private session bus and a temporary HOME: a
# damaged settings.json is moved aside and the window opens with its title and minimum size; a
# second start hands over its link and ends without a window; SIGTERM ends the program cleanly;
# without any usable data folder no window opens and the setup failure is reported.
#   window_test.sh PATH/TO/tovrin-launcher
set -euo pipefail
launcher=$1
if [[ ${TOVRIN_VIRTUAL_SESSION:-} != 1 ]]; then
  exec "$(dirname "$0")/virtual_session.sh" "$0" "$@"
fi
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

windows() { xwininfo -root -tree | grep -c '"Tovrin Launcher"' || true; }
# Bounded by time, not by tries: on a loaded machine each look itself can take a while.
wait_for_window() {
  local deadline=$((SECONDS + 120))
  while ((SECONDS < deadline)); do
    [[ $(windows) -ge 1 ]] && return 0
    sleep 0.1
  done
  fail "no window appeared within 120 s: $(tail -20 "$work/first.log" 2>/dev/null)"
}

export HOME=$work/home
unset XDG_DATA_HOME
data=$HOME/.local/share/com.tovrin.launcher
mkdir -p "$data"
printf '{not json' > "$data/settings.json"

"$launcher" > "$work/first.log" 2>&1 &
pid=$!
wait_for_window
[[ -f $data/settings.json.corrupt ]] || fail "damaged settings.json was not moved aside"
id=$(xwininfo -root -tree | grep '"Tovrin Launcher"' | head -1 | awk '{print $1}')
xprop -id "$id" WM_NAME | grep -q '"Tovrin Launcher"' || fail "title"
xprop -id "$id" WM_NORMAL_HINTS | grep -q 'minimum size: 640 by 480' || fail "minimum size"
[[ $(stat -c %a "$data") == 700 ]] || fail "data folder is not private"
grep -q 'x-scheme-handler/tovrin-launcher' "$HOME/.local/share/applications/"*.desktop ||
  fail "no link handler entry"

timeout 30 "$launcher" "tovrin-launcher://game/x" || fail "second start did not end with 0"
sleep 1
[[ $(windows) -eq 1 ]] || fail "second start opened a window"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[[ $status -eq 0 ]] || fail "SIGTERM ended with $status: $(cat "$work/first.log")"
[[ -f $data/window-state.json ]] || fail "no window-state.json"

# No folder at all: HOME empty, the XDG data folder relative.
status=0
HOME= XDG_DATA_HOME=relative timeout 30 "$launcher" > "$work/none.log" 2>&1 || status=$?
[[ $status -ne 0 ]] || fail "started without a data folder"
grep -q "Failed to setup app: no folder for the launcher's data" "$work/none.log" ||
  fail "setup failure not reported: $(cat "$work/none.log")"
echo "window test passed"
