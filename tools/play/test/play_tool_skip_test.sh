#!/usr/bin/env bash
# tovrin-play against the reference server, "Don't sync cloud saves" ticked in its data folder's
# settings.json: the start's retry pass leaves a waiting upload waiting and sends nothing; once
# unticked, the next start's pass uploads it.
set -euo pipefail
tool=$1
refserver=$2
. "$3"
tmp=$(mktemp -d)
cleanup() {
  refserver_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "play_tool_skip_test: $*" >&2; exit 1; }
. "$(dirname "$0")/play_session.sh"

mkdir -p "$tmp/server" "$tmp/home/.my-game" "$tmp/data"
cat >"$tmp/server/catalogue.json" <<'JSON'
{"games": [{"id": "00000000-0000-4000-8000-000000000001", "slug": "my-game", "title": "My Game",
            "cloudSaves": {"enabled": true, "unity": null,
                           "platforms": {"linux-x64": {"root": "{home}/.my-game",
                                                       "include": ["**"], "exclude": []}}}}],
 "grants": [{"user": "alice", "game": "my-game", "source": "grant"}]}
JSON
refserver_start "$refserver" "$tmp/ready" --port 0 --data "$tmp/server" ||
  fail "the reference server did not start"
base=$refserver_base
export HOME="$tmp/home" SSL_CERT_FILE=$refserver_ca

# One command in a run of the tool (its options after it); prints everything the run wrote.
run() {
  local command=$1
  shift
  echo "$command" | timeout 60 "$tool" --data "$tmp/data" --server "$base" \
    --token refserver-token-alice --device-name pc "$@" || fail "$command: the tool failed"
}
answer() { grep "^{\"answer\":\"$1\"" || fail "$1: no answer"; }
cloud_head() {
  curl -s --cacert "$SSL_CERT_FILE" -H "Authorization: Bearer refserver-token-alice" \
    "$base/api/v1/games/my-game/saves" | json 'JSON.stringify(v.slots)'
}
options() { echo "{\"schemaVersion\":1,\"gameOptions\":{\"my-game\":{\"skipCloudSaves\":$1}}}" >"$tmp/data/settings.json"; }

echo "first" >"$tmp/home/.my-game/a.sav"
run "rules my-game" >/dev/null
got=$(run "sync my-game" | answer "sync my-game" | json 'v.ok && v.ok.kind')
[ "$got" = uploaded ] || fail "the first sync: $got"
synced=$(cloud_head)

# Played offline: the upload waits.
echo "played offline" >"$tmp/home/.my-game/a.sav"
got=$(run "push my-game" --offline | answer "push my-game" | json 'v.ok && v.ok.kind')
[ "$got" = queued ] || fail "the offline push: $got"

# Ticked: the retry pass of the next start sends nothing and the upload still waits.
options true
out=$(run recover)
[ "$(cloud_head)" = "$synced" ] || fail "the retry pass uploaded while ticked: $(cloud_head); $out"
! grep -q '"event":"play:saves"' <<<"$out" || fail "the retry pass synced while ticked: $out"
got=$(run "status my-game" | answer "status my-game" | json 'v.ok.queuedAt !== null')
[ "$got" = true ] || fail "the upload no longer waits after the ticked pass"

# Unticked: the next start's pass uploads it.
options false
run recover >/dev/null
[ "$(cloud_head)" != "$synced" ] || fail "the retry pass did not upload once unticked"
got=$(run "status my-game" | answer "status my-game" | json 'v.ok.queuedAt === null')
[ "$got" = true ] || fail "the upload still waits after the pass"
echo "play_tool_skip_test: ok"
