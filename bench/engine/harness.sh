# Sourced by the engine's bench scripts: finds the shared harness (../shared/bench-install), enters
# it with its lib.sh, makes the fixture when missing and signs its manifests with the release
# build's development key, which the driver's built-in keys trust.
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
harness=${BENCH_HARNESS:-$repo/../shared/bench-install}
[ -d "$harness" ] || harness=/work/shared/bench-install
export ENGINE_CLI=${ENGINE_CLI:-$repo/build/release/tools/engine/tovrin-engine}
key=${ENGINE_KEY:-$repo/build/release/dev-keys/build-manifest.pem}
cd "$harness"
. ./lib.sh
for b in large small update; do
  if [ ! -f "$FIXTURE/$b/manifest.json" ]; then
    python3 make_fixture.py --out "$FIXTURE"
    break
  fi
done
for b in large small update; do
  python3 tools/sign_manifest.py "$key" "$FIXTURE/$b/manifest.json" > "$FIXTURE/$b/engine.envelope.json"
done
export ENGINE_MANIFEST=engine.envelope.json
