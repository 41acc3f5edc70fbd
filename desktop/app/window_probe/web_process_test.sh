#!/usr/bin/env bash
# The window's web process killed under a page with calls out: the page loads again, hears its
# events once and answers. Killed again more than 10 s after that reload, the page loads again
# too; killed within 10 s of it, the page is not loaded over and over: the window shows the line
# that tells the player what to do, no web process comes back, and the program still ends
# cleanly. The probe's window clock stands still unless the page moves it, and each load moves it
# before it says LOADED (the second by 10.1 s, the third by 9.9 s): the deaths fall just past and
# just within the bound however slowly the machine runs, and the test waits for neither.
# Run inside virtual_session.sh:  web_process_test.sh PATH/TO/tovrin_window_probe
set -euo pipefail
source "$(dirname "$0")/run_scenario.sh"
trap '[[ -n ${pid:-} ]] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT
TOVRIN_PROBE_SCENARIO=web-process "$1" > "$work/out" 2> "$work/err" &
pid=$!
# The web process of the window: a child of the probe, not one killed and not yet reaped.
web_process() { pgrep -P "$pid" -x -r R,S,D,T WebKitWebProces || true; }
# Waits (30 s at most) for an output line that matches ^$1; fails at once, saying $3, when a line
# that matches $2 comes instead.
wait_for() {
  for _ in $(seq 1 300); do
    grep -q "^$1" "$work/out" && return 0
    [[ -z ${2:-} ]] || ! grep -q "$2" "$work/out" || fail "$3"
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
line_shown='SHOWS .*"GtkLabel"'
wait_for "LOADED 1 "
kill_web_process
wait_for "LOADED 2 " "^$line_shown" "the window showed the line after the first death"
kill_web_process
wait_for "LOADED 3 " "^$line_shown" \
  "the window showed the line after a death 10.1 s after the reload"
kill_web_process
wait_for "$line_shown" "^LOADED 4 " "the page loaded again after a death 9.9 s after the reload"
# The page is not loaded again: any web process that comes in the next 3 s (the host decides
# on the turn it shows the line) is killed off.
started=0
for _ in $(seq 1 30); do
  web=$(web_process)
  if [[ -n $web ]]; then
    started=$((started + 1))
    kill -KILL $web 2>/dev/null || true
  fi
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null || fail "the probe ended after the line replaced the page"
[[ $(xwininfo -root -tree | grep -c '"Tovrin Launcher"' || true) -eq 1 ]] || fail "the window is gone"
((started == 0)) || fail "$started web processes started after the line replaced the page"
! grep -q "^LOADED 4 " "$work/out" || fail "the page loaded a fourth time"
kill -TERM "$pid"
status=0
timeout 30 tail --pid="$pid" -f /dev/null || fail "the probe did not end within 30 s of SIGTERM"
wait "$pid" || status=$?
pid=
((status == 0)) || fail "the probe ended with $status"
node - "$work/out" <<'JS'
const fs = require("node:fs");
const lines = fs.readFileSync(process.argv[2], "utf8").split("\n");
const at = (prefix) => lines.findIndex((l) => l.startsWith(prefix));
const loaded = (n) => JSON.parse(lines[at(`LOADED ${n} `)].slice(`LOADED ${n} `.length));
const shows = lines.map((l, i) => ({ i, l })).filter(({ l }) => l.startsWith("SHOWS "))
  .map(({ i, l }) => ({ i, content: JSON.parse(l.slice("SHOWS ".length)) }));
const exits = lines.filter((l) => l.startsWith("EXIT "));
const expect = (cond, what) => { if (!cond) { console.error("FAIL:", what, lines.join("\n")); process.exit(1); } };
for (const n of [1, 2, 3]) {
  const load = loaded(n);
  expect(load.ticks === 1, `load ${n} heard its event ${load.ticks} times`);
  expect(JSON.stringify(load.ping) === '{"ok":{"area":"settings","version":"0.1.0"}}', `load ${n}'s ping`);
}
expect(loaded(2).moved === 10100 && loaded(3).moved === 9900, "the deaths came 10.1 s and 9.9 s after their reloads");
const line = shows.find((s) => s.content.content === "GtkLabel");
expect(line.i > at("LOADED 3 "), "the line showed before the third load");
expect(shows.filter((s) => s.i < line.i && s.content.content !== undefined)
  .every((s) => s.content.content === "WebKitWebView"), "the window showed something else before the line");
expect(line.content.mapped === true, "the line is not on screen");
expect(shows.filter((s) => s.i > line.i).every((s) => s.content.content === undefined),
  "the window showed something else after the line, before it closed");
expect(line.content.text === "Tovrin Launcher's page stopped working. Close this window and start Tovrin Launcher again.",
  `the window shows ${JSON.stringify(line.content.text)}`);
expect(JSON.stringify(exits) === '["EXIT first","EXIT second"]', "exit hooks " + JSON.stringify(exits));
console.log("web process test passed: the page came back after deaths 10.1 s apart and the line replaced it after one 9.9 s after");
JS
