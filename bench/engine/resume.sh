#!/usr/bin/env bash
# What a pause (SIGTERM, which the driver takes as a pause) or a kill (SIGKILL) and the rerun cost in bytes: the engine installs the
# `large` build, is stopped once about PAUSE_AT percent of the build is written into its staged
# files, then runs again to the end; the bytes nginx sent for both runs are summed from its
# access log and set against the build's size. Needs the harness's server and fixture (run.sh
# makes them; `../shared/bench-install/serve.sh start` starts the server again).
#
#   bench/engine/resume.sh [ROUNDS] [pause|kill]    # default 3 rounds, pause
set -euo pipefail
ROUNDS=${1:-3} SIGNAL=${2:-pause} PAUSE_AT=${PAUSE_AT:-38} N=${N:-8}
. "$(dirname "$0")/harness.sh"
bench_server_env
MAN=$ENGINE_MANIFEST
size=$(bench_build_bytes large)

sent_since() {  # body bytes of the access log from byte offset $1 on
  tail -c +"$(($1 + 1))" "$BENCH_ACCESS_LOG" | awk '{s += $2} END {printf "%d", s}'
}
install() {
  exec "$ENGINE_CLI" install --manifest "$FIXTURE/large/$MAN" --base-url "$BENCH_HTTPS_URL/chunks" \
    --target "$1" --connections "$N" --ca "$BENCH_CA" 2>>"$BENCH_ROOT/resume-stderr.txt"
}

for round in $(seq 1 "$ROUNDS"); do
  t=$(bench_fresh_target "engine-resume")
  off=$(stat -c %s "$BENCH_ACCESS_LOG")
  # The driver itself, so that the signal reaches it (a background job ignores SIGINT).
  (install "$t" >/dev/null) &
  pid=$!
  # The bytes the server has sent for this run (a chunk is logged once it is sent).
  while kill -0 "$pid" 2>/dev/null; do
    [ "$(sent_since "$off")" -ge $((size * PAUSE_AT / 100)) ] && break
    sleep 0.05
  done
  if [ "$SIGNAL" = kill ]; then kill -KILL "$pid"; else kill -TERM "$pid"; fi
  rc=0; wait "$pid" || rc=$?
  first=$(sent_since "$off")
  [ "$SIGNAL" = kill ] && "$ENGINE_CLI" recover --target "$t" >/dev/null
  off2=$(stat -c %s "$BENCH_ACCESS_LOG")
  rc2=0; (install "$t" >/dev/null) || rc2=$?
  [ "$rc2" = 0 ] || bench_die "the resumed install failed (exit $rc2)"
  second=$(sent_since "$off2")
  off3=$(stat -c %s "$BENCH_ACCESS_LOG")
  python3 "$BENCH_DIR/tools/check_target.py" "$t" "$(bench_manifest large)" >/dev/null ||
    bench_die "the resumed install does not match the build"
  awk -v r="$round" -v s="$SIGNAL" -v rc="$rc" -v a="$first" -v b="$second" -v z="$size" 'BEGIN {
    printf "round %d %s (exit %d): first run %.1f MiB, rerun %.1f MiB, total %.1f MiB = build + %.2f MiB\n",
      r, s, rc, a / 1048576, b / 1048576, (a + b) / 1048576, (a + b - z) / 1048576 }'
  python3 "$here/resume_bytes.py" "$(bench_manifest large)" "$BENCH_ACCESS_LOG" "$off" "$off2" "$off3"
  bench_drop_target "$t"
done
