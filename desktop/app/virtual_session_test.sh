#!/usr/bin/env bash
# The virtual display of the window tests keeps a program that connects just as the display's
# last other client leaves: a window test's launcher starts while xwininfo, the display check or
# an earlier launcher ends. The server is held still while the last client ends and a new one
# connects, so both reach it at once; the new one must get its display.
#   virtual_session_test.sh
set -euo pipefail
if [[ ${TOVRIN_VIRTUAL_SESSION:-} != 1 ]]; then
  exec "$(dirname "$0")/virtual_session.sh" "$0" "$@"
fi
unavailable() {
  if [[ -n ${CI:-} ]]; then
    echo "virtual_session_test: CI is set, so this test may not skip: $*" >&2
    exit 1
  fi
  echo "virtual_session_test: skipped, $*"
  exit 77
}
for tool in ss xprop xdpyinfo; do
  command -v "$tool" >/dev/null || unavailable "$tool is missing"
done
fail() { echo "FAIL: $*" >&2; exit 1; }

# The display server: the one listening at this session's display.
server=$(ss -xlpH | awk -v name="/tmp/.X11-unix/X${DISPLAY#:}" '$5 == name || $5 == "@" name' |
  grep -o '"Xvfb",pid=[0-9]*' | head -n 1 | cut -d= -f2) || true
[[ -n $server ]] || fail "no display server listens at $DISPLAY"
work=$(mktemp -d)
holder=
client=
cleanup() {
  kill -CONT "$server" 2>/dev/null || true
  [[ -z $holder ]] || kill "$holder" 2>/dev/null || true
  [[ -z $client ]] || kill "$client" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# A server left stopped would hold up the session's end: a stop by signal goes through cleanup.
trap 'exit 1' INT TERM

# Connections waiting for the server to take them, on its listening sockets of this display.
waiting_connections() {
  ss -xlH | awk -v name="/tmp/.X11-unix/X${DISPLAY#:}" \
    '$5 == name || $5 == "@" name { sum += $3 } END { print sum + 0 }'
}

# The only client: xprop prints a root window property (or that it is missing) once it is in,
# then stays.
xprop -root -spy _XKB_RULES_NAMES > "$work/holder.log" 2>&1 &
holder=$!
for ((tenths = 0; tenths < 300; tenths++)); do
  [[ -s $work/holder.log ]] && break
  sleep 0.1
done
[[ -s $work/holder.log ]] || fail "the first client never connected"

kill -STOP "$server"
# A stop lands a moment after it is sent: the holder leaves only once the server is still.
for ((tenths = 0; tenths < 300; tenths++)); do
  [[ $(ps -o state= -p "$server") == T* ]] && break
  sleep 0.1
done
[[ $(ps -o state= -p "$server") == T* ]] || fail "the display server did not stop"
kill "$holder"
wait "$holder" 2>/dev/null || true
holder=
timeout 60 xdpyinfo > /dev/null 2> "$work/client.log" &
client=$!
for ((tenths = 0; tenths < 300; tenths++)); do
  (($(waiting_connections) >= 1)) && break
  sleep 0.1
done
(($(waiting_connections) >= 1)) || fail "the second client never reached the display"
kill -CONT "$server"

status=0
wait "$client" || status=$?
client=
[[ $status -eq 0 ]] ||
  fail "a client connecting as the last one left lost its display: $(cat "$work/client.log")"
echo "virtual session test passed"
