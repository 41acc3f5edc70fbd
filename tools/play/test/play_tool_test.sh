#!/usr/bin/env bash
# tovrin-play against the reference server: a game folder made with install-fixture, a launch
# in one run of the tool; the next run re-adopts the still running game, lists it, stops it,
# waits for its after-exit work and reads its play time, which the server has received.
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
fail() { echo "play_tool_test: $*" >&2; exit 1; }
. "$(dirname "$0")/play_session.sh"

mkdir -p "$tmp/server" "$tmp/library/my-game" "$tmp/home"
cat >"$tmp/server/catalogue.json" <<'JSON'
{"games": [{"id": "00000000-0000-4000-8000-000000000001", "slug": "my-game", "title": "My Game"}],
 "grants": [{"user": "alice", "game": "my-game", "source": "grant"}]}
JSON
refserver_start "$refserver" "$tmp/ready" --port 0 --data "$tmp/server" ||
  fail "the reference server did not start"
base=$refserver_base
export HOME="$tmp/home" SSL_CERT_FILE=$refserver_ca

cp "$game" "$tmp/library/my-game/game"
"$tool" install-fixture "$tmp/library/my-game" --slug my-game \
  --game-id 00000000-0000-4000-8000-000000000001 --exe game --arg --sleep-ms --arg 120000
args=(--data "$tmp/data" --server "$base" --token refserver-token-alice --poll-ms 20)

# First run: the launch; the tool ends while the game plays on.
out=$(echo "launch my-game $tmp/library/my-game" | timeout 60 "$tool" "${args[@]}")
grep -q '"answer":"launch my-game [^"]*","ok":{"sessionId":"[^"]*","offline":false' <<<"$out" ||
  fail "launch: $out"
grep -q '"state":"running"' <<<"$out" || fail "no running event: $out"
game_pid=$(json 'v.running[0].pid' <"$tmp/data/play/sessions.json")
kill -0 "$game_pid" || fail "the game did not outlive the tool"

# Second run, one command at a time.
coproc play { timeout 120 "$tool" "${args[@]}"; }
[ "$(ask recover)" = '{"answer":"recover","ok":null}' ] || fail "recover"
grep -q '"gameSlug":"my-game","state":"running"' "$tmp/log" || fail "not re-adopted: $(cat "$tmp/log")"
grep -q "\"pid\":$game_pid," <<<"$(ask running)" || fail "running: $(cat "$tmp/log")"
[ "$(ask 'force-stop my-game false')" = '{"answer":"force-stop my-game false","error":{"code":"confirm-required","message":"Stopping a game loses anything it hasn'"'"'t saved; confirm to stop it."}}' ] ||
  fail "force-stop without confirm"
[ "$(ask 'force-stop my-game true')" = '{"answer":"force-stop my-game true","ok":null}' ] || fail "force-stop"
[ "$(ask 'wait my-game')" = '{"answer":"wait my-game","ok":null}' ] || fail "wait"
grep -q '"gameSlug":"my-game","state":"exited","error":null' "$tmp/log" || fail "no exit: $(cat "$tmp/log")"
summary=$(ask 'playtime my-game')
grep -q '"unsyncedSessions":0,"runningSince":null,"recent":\[{' <<<"$summary" || fail "playtime: $summary"
exec {play[1]}>&-
wait "$play_PID" || fail "the tool failed"
game_pid=

batches=$(curl -s --cacert "$SSL_CERT_FILE" "$base/__control/stats" | json 'JSON.stringify(v.playtimeBatches)')
[ "$batches" = '[1]' ] || fail "play-time requests: $batches"
echo "play_tool_test: ok"
