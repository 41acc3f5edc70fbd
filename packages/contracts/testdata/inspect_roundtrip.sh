#!/usr/bin/env bash
# Signs the sample documents with this build's development keys through tovrin-inspect and
# opens them again with the built-in trusted keys.
# usage: inspect_roundtrip.sh TOOL DEV_KEY_DIR TESTDATA_DIR
set -uo pipefail
tool=$1 keys=$2 data=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
expect() {
  local want=$1 got=$2 what=$3
  if [[ $got != "$want" ]]; then
    echo "FAIL $what: expected '$want', got '$got'"
    failures=$((failures + 1))
  fi
}
"$tool" sign "$keys/build-manifest.pem" build-manifest "$data/manifest_small.json" > "$work/m.json"
expect ok "$("$tool" manifest "$work/m.json")" "signed manifest"
expect "no trusted key build-2026-1" "$("$tool" update "$work/m.json")" \
  "manifest opened as update"
"$tool" sign "$keys/launcher-update.pem" build-manifest "$data/manifest_small.json" > "$work/w.json"
expect "signature does not verify" "$("$tool" manifest "$work/w.json")" "manifest signed by the update key"
"$tool" sign "$keys/launcher-update.pem" launcher-update "$data/launcher_update.json" > "$work/u.json"
expect ok "$("$tool" update "$work/u.json")" "signed update"
sed 's/"size": 1024/"size": 0/' "$data/launcher_update.json" > "$work/bad.json"
"$tool" sign "$keys/launcher-update.pem" launcher-update "$work/bad.json" > "$work/b.json"
expect "invalid-size at size" "$("$tool" update "$work/b.json")" "update of size 0"
echo "$((5 - failures)) passed, $failures failed"
((failures == 0))
