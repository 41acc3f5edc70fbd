#!/usr/bin/env bash
# 160 answers and 160 events of 1 MiB each to the real window: the launcher's resident memory
# stays flat across each kind (whatever it handed WebKit is let go once sent), and each one
# arrives whole. A kept copy of each grows it by 160 MiB or more, well past the bound; the
# launcher's own growth over them is a few MiB.
# Run inside virtual_session.sh:  memory_test.sh PATH/TO/tovrin_window_probe
set -euo pipefail
source "$(dirname "$0")/run_scenario.sh"
# What the sanitized build keeps aside is not memory the launcher holds.
without_quarantine
run_scenario memory 180 "$1"
check_report '
const mib = (from, to) => Math.round((to.residentKiB - from.residentKiB) / 1024);
const answers = mib(report.before, report.afterAnswers);
const events = mib(report.afterAnswers, report.afterEvents);
expect(report.answers === 160 && report.events === 160, "every answer and event whole");
// 160 MiB was sent of each kind: a kept copy of each shows as at least that much.
expect(answers < 64, `the launcher grew by ${answers} MiB over 160 answers of 1 MiB`);
expect(events < 64, `the launcher grew by ${events} MiB over 160 events of 1 MiB`);
console.log(`memory test passed: ${answers} MiB over the answers, ${events} MiB over the events`);'
