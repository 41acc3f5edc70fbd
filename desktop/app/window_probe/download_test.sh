#!/usr/bin/env bash
# A call still out when the page starts a navigation that becomes a download (the document
# stays): its answer reaches the page, and the page's listeners still hear.
# Run inside virtual_session.sh:  download_test.sh PATH/TO/tovrin_window_probe
set -euo pipefail
source "$(dirname "$0")/run_scenario.sh"
run_scenario download 60 "$1"
check_report '
expect(report.page === "/index.html" || report.page === "/", "the document stayed");
expect(report.answer === "after the download", "the call out during the navigation was answered");
expect(JSON.stringify(report.tick) === `{"from":"worker"}`, "a listener still hears");
console.log("download test passed");'
