# Sourced by the probe's scenario tests: run_scenario NAME SECONDS PROBE runs the probe with
# the page's scenario NAME, its output in $work/out and $work/err (a folder removed at exit),
# and fails (naming a signal) unless it ends cleanly within SECONDS. `fail` says why with the
# output's end. `check_report CHECKS` runs the script CHECKS with `report` (the page's report),
# `line(PREFIX)` (the JSON of the first output line after PREFIX and a space) and
# `expect(condition, what)`, which fails the test with the report.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; tail -n 40 "$work/out" "$work/err" >&2; exit 1; }
run_scenario() {
  local status=0
  TOVRIN_PROBE_SCENARIO=$1 timeout "$2" "$3" > "$work/out" 2> "$work/err" || status=$?
  case $status in
    0) ;;
    124) fail "no report within $2 s" ;;
    *) fail "the probe ended with $status$( ((status > 128)) && echo " (signal $((status - 128)))")" ;;
  esac
}
check_report() {
  node - "$work/out" "$1" <<'JS'
const fs = require("node:fs");
const lines = fs.readFileSync(process.argv[2], "utf8").split("\n");
const line = (prefix) => JSON.parse(lines.find((l) => l.startsWith(prefix + " ")).slice(prefix.length + 1));
const report = line("REPORT");
const expect = (cond, what) => { if (!cond) { console.error("FAIL:", what, JSON.stringify(report)); process.exit(1); } };
new Function("report", "line", "expect", process.argv[3])(report, line, expect);
JS
}
# Freed memory is taken again at once in the sanitized build, which otherwise keeps it aside
# for a while.
without_quarantine() { export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0"; }
