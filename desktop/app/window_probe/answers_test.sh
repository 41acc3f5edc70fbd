#!/usr/bin/env bash
# Thousands of answers of every size (a few bytes to 1 MiB) to the real window: one after
# another, a hundred at once, some still out when the page reloads and some when the window
# closes. The window lives through them, each answer reaches the call that asked, whole, and the
# program ends cleanly.
# Run inside virtual_session.sh:  answers_test.sh PATH/TO/tovrin_window_probe
set -euo pipefail
source "$(dirname "$0")/run_scenario.sh"
run_scenario answers 300 "$1"
node - "$work/out" <<'JS'
const fs = require("node:fs");
const lines = fs.readFileSync(process.argv[2], "utf8").split("\n");
const first = JSON.parse(lines.find((l) => l.startsWith("LOADED 1 ")).slice(9));
const report = JSON.parse(lines.find((l) => l.startsWith("REPORT ")).slice(7));
const expect = (cond, what) => { if (!cond) { console.error("FAIL:", what, JSON.stringify({ first, report })); process.exit(1); } };
expect(first.answered === 3000 && first.wrong.length === 0, "answers before the reload");
expect(report.answered === 500 && report.wrong.length === 0, "answers after the reload");
console.log(`answers test passed: ${first.answered + report.answered} answers, ${first.bytes + report.bytes} bytes`);
JS
