#!/usr/bin/env bash
# Answers that come back to the real window 12 to 14.5 s after their calls, in four rounds of
# 24, once the engine has let go of the script context the calls came in (after 10 s of quiet),
# in every other round with calls sent meanwhile; and two answers to the page that was there
# before a reload. The window lives through them, shows each to the call that asked, whole, and
# a call made afterwards still answers.
# Run inside virtual_session.sh:  late_answer_test.sh PATH/TO/tovrin_window_probe
set -euo pipefail
# The sanitized build keeps freed memory aside for a while, so the system's WebKit, which the
# sanitizer does not watch, could read memory freed under it and go on as if nothing happened;
# freed memory taken again at once makes such a read fail here as it does in a release build.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0"
source "$(dirname "$0")/run_scenario.sh"
run_scenario late 150 "$1"
node - "$work/out" <<'JS'
const fs = require("node:fs");
const lines = fs.readFileSync(process.argv[2], "utf8").split("\n");
const report = JSON.parse(lines.find((l) => l.startsWith("REPORT ")).slice(7));
const expect = (cond, what) => { if (!cond) { console.error("FAIL:", what, JSON.stringify(report)); process.exit(1); } };
expect(JSON.stringify(report.answers) === "[24,24,24,24]", "late answers");
expect(JSON.stringify(report.ping) === '{"ok":{"area":"settings","version":"0.1.0"}}', "a call after the late answers");
console.log("late answer test passed");
JS
