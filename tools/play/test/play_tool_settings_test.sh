#!/usr/bin/env bash
# tovrin-play reads its data folder's settings.json as the launcher holds it. In one run of the
# tool, with the save folder gone: a launch is refused "save-root-missing"; "Don't sync cloud
# saves" is ticked in the file; the next launch takes it and the game starts. Then, offline mode
# on in the file: neither the start's retry pass nor the push nor the sync sends a waiting
# upload; with it off, the retry pass sends it.
set -euo pipefail
tool=$1
game=$2
refserver=$3
. "$4"
tmp=$(mktemp -d)
game_pid=
cleanup() {
  [ -n "$game_pid" ] && kill -KILL -- "-$game_pid" 2>/dev/null || true
  refserver_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "play_tool_settings_test: $*" >&2; exit 1; }
. "$(dirname "$0")/play_session.sh"

mkdir -p "$tmp/server" "$tmp/home/.my-game" "$tmp/data" "$tmp/library/my-game"
cat >"$tmp/server/catalogue.json" <<'JSON'
{"games": [{"id": "00000000-0000-4000-8000-000000000001", "slug": "my-game", "title": "My Game",
            "cloudSaves": {"enabled": true, "unity": null,
                           "platforms": {"linux-x64": {"root": "{home}/.my-game",
                                                       "include": ["**"], "exclude": []}}}}],
 "grants": [{"user": "alice", "game": "my-game", "source": "grant"}]}
JSON
refserver_start "$refserver" "$tmp/ready" --port 0 --data "$tmp/server" ||
  fail "the reference server did not start"
export HOME="$tmp/home" SSL_CERT_FILE=$refserver_ca
cp "$game" "$tmp/library/my-game/game"
"$tool" install-fixture "$tmp/library/my-game" --slug my-game \
  --game-id 00000000-0000-4000-8000-000000000001 --exe game --arg --sleep-ms --arg 120000
args=(--data "$tmp/data" --server "$refserver_base" --token refserver-token-alice --device-name pc
  --poll-ms 20)
# Replaced whole, as an editor saves it: the running tool never reads half a file.
settings() {
  echo "{\"schemaVersion\":1,$1}" >"$tmp/settings.json"
  mv "$tmp/settings.json" "$tmp/data/settings.json"
}
cloud_head() {
  curl -s --cacert "$SSL_CERT_FILE" -H "Authorization: Bearer refserver-token-alice" \
    "$refserver_base/api/v1/games/my-game/saves" | json 'JSON.stringify(v.slots)'
}
# One command in a run of the tool (its options after it); prints everything the run wrote.
run() {
  local command=$1
  shift
  echo "$command" | timeout 60 "$tool" "${args[@]}" "$@" || fail "$command: the tool failed"
}
answer() { grep "^{\"answer\":\"$1\"" || fail "$1: no answer"; }

# One run: synced, then the save folder's drive goes away.
settings '"gameOptions":{"my-game":{"skipCloudSaves":false}}'
echo "first" >"$tmp/home/.my-game/a.sav"
coproc play { timeout 120 "$tool" "${args[@]}"; }
ask 'rules my-game' >/dev/null
got=$(ask 'sync my-game')
[ "$(json 'v.ok && v.ok.kind' <<<"$got")" = uploaded ] || fail "the first sync: $got"
mv "$tmp/home/.my-game" "$tmp/away"
launch="launch my-game $tmp/library/my-game"
got=$(ask "$launch")
[ "$(json 'v.error && v.error.code' <<<"$got")" = save-root-missing ] ||
  fail "the launch with the folder away: $got"
# Ticked between two launches: the second takes it.
settings '"gameOptions":{"my-game":{"skipCloudSaves":true}}'
got=$(ask "$launch")
grep -q '"ok":{"sessionId":"' <<<"$got" || fail "the launch after the tick: $got"
game_pid=$(json 'v.running[0].pid' <"$tmp/data/play/sessions.json")
[ "$(ask 'force-stop my-game true')" = '{"answer":"force-stop my-game true","ok":null}' ] ||
  fail "force-stop"
ask 'wait my-game' >/dev/null
game_pid=
exec {play[1]}>&-
wait "$play_PID" || fail "the tool failed: $(cat "$tmp/log")"

# A change waits for its upload.
mv "$tmp/away" "$tmp/home/.my-game"
settings '"gameOptions":{}'
synced=$(cloud_head)
echo "played offline" >"$tmp/home/.my-game/a.sav"
[ "$(run "push my-game" --offline | answer "push my-game" | json 'v.ok && v.ok.kind')" = queued ] ||
  fail "the push with --offline"

# Offline mode on in settings.json: nothing is sent.
settings '"account":{"offlineMode":true}'
for command in recover "push my-game" "sync my-game"; do
  out=$(run "$command")
  [ "$(cloud_head)" = "$synced" ] || fail "$command uploaded in offline mode: $(cloud_head); $out"
done
got=$(run "status my-game" | answer "status my-game" | json 'v.ok.queuedAt !== null')
[ "$got" = true ] || fail "the upload no longer waits after offline mode"

# Offline mode off: the retry pass sends it.
settings '"account":{"offlineMode":false}'
run recover >/dev/null
[ "$(cloud_head)" != "$synced" ] || fail "the retry pass did not upload with offline mode off"
echo "play_tool_settings_test: ok"
