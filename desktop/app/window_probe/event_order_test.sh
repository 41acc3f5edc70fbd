#!/usr/bin/env bash
# Events of several calls' worth to the real window: two rounds of 64 events of 1 MiB emitted
# while the window's loop is held, so that they wait together and take several calls to the
# page. Each arrives once, in the order it was emitted.
# Run inside virtual_session.sh:  event_order_test.sh PATH/TO/tovrin_window_probe
set -euo pipefail
source "$(dirname "$0")/run_scenario.sh"
run_scenario order 90 "$1"
check_report '
for (const [i, round] of report.rounds.entries()) {
  expect(round.count === 64, `round ${i}: ${round.count} of 64 events arrived`);
  expect(round.inOrder, `round ${i}: out of order, the first ${round.head.join(",")}`);
}
console.log(`event order test passed: ${report.rounds.length} rounds of 64 events in order`);'
