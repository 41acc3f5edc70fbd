#!/usr/bin/env bash
# The engine beside stock pipelines, aria2 and casync on the same data in one run, with the
# harness in ../shared/bench-install (see its README). Builds nothing: point ENGINE_CLI at a
# release tovrin-engine (default build/release/tools/engine/tovrin-engine).
#
#   bench/engine/run.sh                       # REPEATS=1 NS=8 BUILDS=large: the short run
#   REPEATS=2 NS="4 8" BUILDS="large small" bench/engine/run.sh
#
# The fixture's manifests are re-signed with the release build's development key, which the
# driver's built-in keys trust; the ratios of the engine to the other tools are printed at the
# end (bench/engine/ratios.py).
set -euo pipefail
export REPEATS=${REPEATS:-1} NS=${NS:-8} BUILDS=${BUILDS:-large}
export BENCH_REPORT_DIR=${BENCH_REPORT_DIR:-$(cd "$(dirname "$0")" && pwd)/results}
mkdir -p "$BENCH_REPORT_DIR"
. "$(dirname "$0")/harness.sh"
./run_all.sh
latest=$(ls -t "$BENCH_REPORT_DIR"/run-*.md | head -1)
python3 "$here/ratios.py" "$(ls -t "$BENCH_ROOT"/results/run-*.jsonl | head -1)" | tee -a "$latest"
