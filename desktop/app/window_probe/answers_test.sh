#!/usr/bin/env bash
# Thousands of answers of every size (a few bytes to 1 MiB) to the real window: one after
# another, a hundred at once, some still out when the page reloads and some when the window
# closes. The window lives through them, each answer reaches the call that asked, whole, and the
# program ends cleanly. It says the launcher's resident memory before and after.
# Run inside virtual_session.sh:  answers_test.sh PATH/TO/tovrin_window_probe
set -euo pipefail
source "$(dirname "$0")/run_scenario.sh"
run_scenario answers 300 "$1"
check_report '
const first = line("LOADED 1");
expect(first.answered === 3000 && first.wrong.length === 0, "answers before the reload");
expect(report.answered === 500 && report.wrong.length === 0, "answers after the reload");
const [from, to] = [first.memory[0], report.memory[0]].map((m) => Math.round(m.residentKiB / 1024));
console.log(`answers test passed: ${first.answered + report.answered} answers, ${first.bytes + report.bytes} bytes; the launcher resident ${from} MiB before, ${to} MiB after`);'
