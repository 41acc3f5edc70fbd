#!/usr/bin/env bash
# Interleaved rounds on a shared machine: in each round, one after the other, the engine's fresh
# `large` and the 8-process whole-file curl (`files-curl-procs`, the harness's practical
# ceiling), the engine's update (`large` -> `update`) and the stock curl pipeline's, and the
# engine's verify of an installed `large` and OpenSSL on every core (`verify-openssl-P`). The
# load average is recorded before each round; rounds.py prints medians with min and max, and
# the engine's ratio to each peer within the same round.
#
#   ROUNDS=5 bench/engine/rounds.sh        # then: bench/engine/rounds.py RESULTS.jsonl
set -euo pipefail
ROUNDS=${ROUNDS:-5}
. "$(dirname "$0")/harness.sh"
export BENCH_RESULTS=${ROUNDS_RESULTS:-$BENCH_ROOT/results/rounds-$(date -u +%Y%m%d-%H%M%S).jsonl}
./serve.sh status >/dev/null 2>&1 || ./serve.sh start
bench_server_env

# The engine's verify needs a folder it installed (its state names the game; the folder's name
# is not the slug).
verify_target=$(bench_fresh_target engine-verify)
"$ENGINE_CLI" install --manifest "$FIXTURE/large/$ENGINE_MANIFEST" --base-url "$BENCH_HTTPS_URL/chunks" \
  --target "$verify_target" --connections 8 --ca "$BENCH_CA" >/dev/null 2>&1
"$ENGINE_CLI" verify --target "$verify_target" >/dev/null  # warm, as the harness's verify

for round in $(seq 1 "$ROUNDS"); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  export BENCH_EXTRA="load=$load"
  bench_log "round $round, load average $load"
  ./engine_install.sh 8 large "$round"
  t=$(bench_fresh_target files-curl-procs)
  bench_measure files-curl-procs large 8 "$round" "$t" -- \
    bash "$BENCH_DIR/tools/fetch_files_procs.sh" --connections 8 --manifest "$(bench_manifest large)" \
      --base-url "$BENCH_HTTPS_URL/builds/large/build" --ca "$BENCH_CA" --target "$t" --jobs "$NPROC"
  bench_drop_target "$t"
  ./engine_install.sh 8 update "$round"
  ./baseline_curl.sh 8 update "$round"
  bench_measure engine-verify large "$NPROC" "$round" "$verify_target" --no-check -- \
    "$ENGINE_CLI" verify --target "$verify_target"
  bench_measure verify-openssl-P large "$NPROC" "$round" "$FIXTURE/large/build" --no-check -- \
    bash "$BENCH_DIR/tools/verify_tree.sh" --tool openssl --jobs "$NPROC" \
      --manifest "$(bench_manifest large)" --tree "$FIXTURE/large/build"
done
bench_drop_target "$verify_target"
echo "records: $BENCH_RESULTS"
python3 "$here/rounds.py" "$BENCH_RESULTS"
