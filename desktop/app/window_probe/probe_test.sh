#!/usr/bin/env bash
# The real window driven from its own page: the page loads under the enforced policy (an
# injected inline style is reported as a violation), `settings|ping` answers, a refused
# identifier is rejected with its text, an event emitted on a worker thread arrives, a second
# start hands its link over twice and ends, and the exit hooks run in order; a start while the
# program is closing opens no window until the closing one is gone, then starts as the first.
# Run inside virtual_session.sh:  probe_test.sh PATH/TO/tovrin_window_probe
set -euo pipefail
probe=$1
work=$(mktemp -d)
trap '[[ -n ${second:-} ]] && kill "$second" 2>/dev/null; rm -rf "$work"' EXIT
export TOVRIN_PROBE_EXIT_GATE=$work/gate
windows() { xwininfo -root -tree | grep -c '"Tovrin Launcher"' || true; }
"$probe" > "$work/out" 2> "$work/err" &
pid=$!
second=
for _ in $(seq 1 600); do
  grep -q '^READY' "$work/out" && break
  sleep 0.1
done
grep -q '^READY' "$work/out" || { cat "$work/out" "$work/err" >&2; echo "FAIL: page never got ready" >&2; exit 1; }
timeout 30 "$probe" "tovrin-launcher://game/x" || { echo "FAIL: second start" >&2; exit 1; }
# The page reports and asks to end; the gate holds the exit open.
for _ in $(seq 1 600); do
  grep -q '^CLOSING' "$work/out" && break
  sleep 0.1
done
grep -q '^CLOSING' "$work/out" || { cat "$work/out" "$work/err" >&2; echo "FAIL: no exit" >&2; exit 1; }
"$probe" "tovrin-launcher://game/y" > "$work/second.out" 2> "$work/second.err" &
second=$!
sleep 2
[[ $(windows) -eq 0 ]] || { echo "FAIL: a start during the exit opened a window" >&2; exit 1; }
kill -0 "$second" 2>/dev/null || { cat "$work/second.err" >&2; echo "FAIL: a start during the exit ended" >&2; exit 1; }
touch "$work/gate"
status=0
timeout 60 tail --pid="$pid" -f /dev/null || true
wait "$pid" || status=$?
# Once the first is gone, the waiting start is the first: one window, its own.
for _ in $(seq 1 600); do
  [[ $(windows) -ge 1 ]] && break
  sleep 0.1
done
[[ $(windows) -eq 1 ]] || { cat "$work/second.err" >&2; echo "FAIL: the waiting start opened no window" >&2; exit 1; }
kill -TERM "$second"
second_status=0
wait "$second" || second_status=$?
second=
[[ $second_status -eq 0 ]] || { cat "$work/second.err" >&2; echo "FAIL: the later start ended with $second_status" >&2; exit 1; }
[[ $status -eq 0 ]] || { cat "$work/err" >&2; echo "FAIL: probe ended with $status" >&2; exit 1; }
node - "$work/out" <<'JS'
const fs = require("node:fs");
const lines = fs.readFileSync(process.argv[2], "utf8").split("\n");
const report = JSON.parse(lines.find((l) => l.startsWith("REPORT ")).slice(7));
const exits = lines.filter((l) => l.startsWith("EXIT "));
const expect = (cond, what) => { if (!cond) { console.error("FAIL:", what, JSON.stringify(report)); process.exit(1); } };
expect(!report.crashed, "page script crashed");
expect(JSON.stringify(report.ping) === '{"ok":{"area":"settings","version":"0.1.0"}}', "ping");
expect(report.refused.failed === "Command plugin:settings|get-settings not allowed by ACL", "refused identifier");
expect(report.downloadsArgs.failed === "command enqueue_install missing required key gameSlug", "downloads plugin argument check");
expect(report.missingKey.failed === "command open_external missing required key url", "missing key");
expect(JSON.stringify(report.tick) === '{"from":"worker"}', "worker event");
expect(report.violations.some((v) => v.startsWith("style-src")), "inline style not refused");
expect(JSON.stringify(report.deepLinks) === '["tovrin-launcher://game/x","tovrin-launcher://game/x"]', "deep links");
expect(JSON.stringify(exits) === '["EXIT first","EXIT second"]', "exit hooks " + JSON.stringify(exits));
console.log("probe test passed");
JS
