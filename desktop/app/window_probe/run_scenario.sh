# Sourced by the probe's scenario tests: run_scenario NAME SECONDS PROBE runs the probe with
# the page's scenario NAME, its output in $work/out and $work/err (a folder removed at exit),
# and fails (naming a signal) unless it ends cleanly within SECONDS. `fail` says why with the
# output's end.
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
