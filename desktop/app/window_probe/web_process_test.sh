#!/usr/bin/env bash
# The window's web process killed under a page with calls out: the page loads again, hears its
# events once and answers. Killed again at once, the page is not loaded over and over: no web
# process comes back, the window stays, and the program still ends cleanly.
# Run inside virtual_session.sh:  web_process_test.sh PATH/TO/tovrin_window_probe
set -euo pipefail
source "$(dirname "$0")/run_scenario.sh"
trap '[[ -n ${pid:-} ]] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT
TOVRIN_PROBE_SCENARIO=web-process "$1" > "$work/out" 2> "$work/err" &
pid=$!
# The web process of the window: a child of the probe, not one killed and not yet reaped.
web_process() { pgrep -P "$pid" -x -r R,S,D,T WebKitWebProces || true; }
wait_for() {
  for _ in $(seq 1 300); do
    grep -q "^$1 " "$work/out" && return 0
    kill -0 "$pid" 2>/dev/null || fail "the probe ended before \"$1\""
    sleep 0.1
  done
  fail "no \"$1\" within 30 s"
}
kill_web_process() {
  local web
  web=$(web_process)
  [[ -n $web ]] || fail "no web process to kill"
  kill -KILL $web
}
wait_for "LOADED 1"
kill_web_process
wait_for "LOADED 2"
# At once again: the page is not loaded a third time. Any web process that comes kills off.
kill_web_process
started=0
for _ in $(seq 1 60); do
  web=$(web_process)
  if [[ -n $web ]]; then
    started=$((started + 1))
    kill -KILL $web 2>/dev/null || true
  fi
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null || fail "the probe ended after its web process died twice"
[[ $(xwininfo -root -tree | grep -c '"Tovrin Launcher"' || true) -eq 1 ]] || fail "the window is gone"
((started == 0)) || fail "$started web processes started after the page's died twice"
! grep -q "^LOADED 3 " "$work/out" || fail "the page loaded a third time"
kill -TERM "$pid"
status=0
timeout 30 tail --pid="$pid" -f /dev/null || fail "the probe did not end within 30 s of SIGTERM"
wait "$pid" || status=$?
pid=
((status == 0)) || fail "the probe ended with $status"
node - "$work/out" <<'JS'
const fs = require("node:fs");
const lines = fs.readFileSync(process.argv[2], "utf8").split("\n");
const loaded = (n) => JSON.parse(lines.find((l) => l.startsWith(`LOADED ${n} `)).slice(`LOADED ${n} `.length));
const exits = lines.filter((l) => l.startsWith("EXIT "));
const expect = (cond, what) => { if (!cond) { console.error("FAIL:", what, lines.join("\n")); process.exit(1); } };
for (const n of [1, 2]) {
  const load = loaded(n);
  expect(load.ticks === 1, `load ${n} heard its event ${load.ticks} times`);
  expect(JSON.stringify(load.ping) === '{"ok":{"area":"settings","version":"0.1.0"}}', `load ${n}'s ping`);
}
expect(JSON.stringify(exits) === '["EXIT first","EXIT second"]', "exit hooks " + JSON.stringify(exits));
console.log("web process test passed: the page came back once and was then left");
JS
