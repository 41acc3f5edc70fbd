#!/usr/bin/env bash
# Answers that come back to the real window about 30 s after their calls, the page quiet long
# enough meanwhile for the engine to let go of the script context the calls came in: three at
# once to the page that asked and two to the page that was there before a reload. The window
# lives through them, shows each to its own page, and a call made afterwards still answers.
# Run inside virtual_session.sh:  late_answer_test.sh PATH/TO/tovrin_window_probe
set -euo pipefail
probe=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/out" "$work/err" >&2; exit 1; }
status=0
TOVRIN_PROBE_SCENARIO=late timeout 200 "$probe" > "$work/out" 2> "$work/err" || status=$?
grep -q '^RELOADING' "$work/out" || fail "the page never sent its first calls"
case $status in
  0) ;;
  124) fail "no report within 200 s" ;;
  *) fail "the probe ended with $status$( ((status > 128)) && echo " (signal $((status - 128)))")" ;;
esac
node - "$work/out" <<'JS'
const fs = require("node:fs");
const lines = fs.readFileSync(process.argv[2], "utf8").split("\n");
const report = JSON.parse(lines.find((l) => l.startsWith("REPORT ")).slice(7));
const expect = (cond, what) => { if (!cond) { console.error("FAIL:", what, JSON.stringify(report)); process.exit(1); } };
expect(JSON.stringify(report.answers) === '[{"ok":"first"},{"ok":"second"},{"ok":"third"}]', "late answers");
expect(JSON.stringify(report.ping) === '{"ok":{"area":"settings","version":"0.1.0"}}', "a call after the late answers");
console.log("late answer test passed");
JS
