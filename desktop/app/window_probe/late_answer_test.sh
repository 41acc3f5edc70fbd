#!/usr/bin/env bash
# Answers that come back to the real window 12 to 14.5 s after their calls, in four rounds of
# 24, once the engine has let go of the script context the calls came in (after 10 s of quiet),
# in every other round with calls sent meanwhile; and two answers to the page that was there
# before a reload. The window lives through them, shows each to the call that asked, whole, and
# a call made afterwards still answers.
# Run inside virtual_session.sh:  late_answer_test.sh PATH/TO/tovrin_window_probe
set -euo pipefail
source "$(dirname "$0")/run_scenario.sh"
# The system's WebKit, which the sanitizer does not watch, could read memory freed under it and
# go on as if nothing happened while the freed memory is kept aside; taken again at once, such a
# read fails here as it does in a release build.
without_quarantine
run_scenario late 150 "$1"
check_report '
expect(JSON.stringify(report.answers) === "[24,24,24,24]", "late answers");
expect(JSON.stringify(report.ping) === `{"ok":{"area":"settings","version":"0.1.0"}}`, "a call after the late answers");
console.log("late answer test passed");'
