#!/usr/bin/env bash
# tovrin-play whose data folder is a small disk filled to the last byte (a tmpfs; skipped with 77
# when mounting is refused): `rules` says in a sentence that the rules couldn't be stored and
# where room is needed, the sync uses them all the same (an upload, never "disabled"), the status
# shows them, and once there is room the tool's exit writes them: the next run is in step. Then
# a game's heartbeats on the full disk, a tool killed while it holds play time, and the next start;
# last, a tool that ends while the disk is still full says, game by game, what is lost, and so
# does one whose play folder turned read-only while a game played on.
set -euo pipefail
tool=$1
game=$2
refserver=$3
. "$4"
tmp=$(mktemp -d)
mounted=
read_only=
game_pid=
cleanup() {
  [ -n "$game_pid" ] && kill -KILL -- "-$game_pid" 2>/dev/null || true
  [ -n "$read_only" ] && { umount "$tmp/data/play" 2>/dev/null || umount -l "$tmp/data/play"; }
  [ -n "$mounted" ] && { umount "$tmp/data" 2>/dev/null || umount -l "$tmp/data"; }
  refserver_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "play_tool_full_disk_test: $*" >&2; exit 1; }
. "$(dirname "$0")/play_session.sh"
# With the game launched by the tool running as `play` (its stderr in $tmp/stderr): stops the
# game, ends the tool and checks that it ends 1, its end saying EXPECTED, one error a line.
stop_and_end_saying() {
  local where=$1 expected=$2 status=0 said
  [ "$(ask 'force-stop my-game true')" = '{"answer":"force-stop my-game true","ok":null}' ] ||
    fail "force-stop $where"
  game_pid=
  ask 'wait my-game' >/dev/null
  exec {play[1]}>&-
  wait "$play_PID" || status=$?
  [ "$status" = 1 ] || fail "the tool ended $where with status $status: $(cat "$tmp/log" "$tmp/stderr")"
  said=$(node -e 'for (const l of require("fs").readFileSync(0, "utf8").trim().split("\n")) console.log(JSON.parse(l).message)' <"$tmp/stderr") ||
    fail "the tool's end $where is not one error a line: $(cat "$tmp/stderr")"
  [ "$said" = "$expected" ] || fail "the tool's end $where said: $said"
}

mkdir -p "$tmp/server" "$tmp/data" "$tmp/home/.my-game"
if ! mount -t tmpfs -o size=1m,mode=0755 tmpfs "$tmp/data" 2>"$tmp/mount.err"; then
  echo "play_tool_full_disk_test: skipped, no file system of its own: $(cat "$tmp/mount.err")"
  exit 77
fi
mounted=1
cat >"$tmp/server/catalogue.json" <<'JSON'
{"games": [{"id": "00000000-0000-4000-8000-000000000001", "slug": "my-game", "title": "My Game",
            "cloudSaves": {"enabled": true, "unity": null,
                           "platforms": {"linux-x64": {"root": "{home}/.my-game", "include": ["**"],
                                                       "exclude": []}}}}],
 "grants": [{"user": "alice", "game": "my-game", "source": "grant"}]}
JSON
refserver_start "$refserver" "$tmp/ready" --port 0 --data "$tmp/server" ||
  fail "the reference server did not start"
export HOME="$tmp/home" SSL_CERT_FILE=$refserver_ca
echo "played here" >"$tmp/home/.my-game/slot.sav"
args=(--data "$tmp/data" --server "$refserver_base" --token refserver-token-alice --device-name pc)
folder="$tmp/data/play/saves"

# Full to the last byte: cat writes until not one byte more fits.
cat /dev/zero >"$tmp/data/.filler" 2>/dev/null || true

coproc play { timeout 120 "$tool" "${args[@]}"; }
[ "$(ask recover)" = '{"answer":"recover","ok":null}' ] || fail "recover"
expected="{\"answer\":\"rules my-game\",\"error\":{\"code\":\"io\",\"message\":\"The game's cloud-save rules couldn't be stored on this computer because the disk that holds $folder is full. Free some space there; until then the launcher uses them only while it runs.\"}}"
got=$(ask 'rules my-game')
[ "$got" = "$expected" ] || fail "rules: $got"
got=$(ask 'rules my-game')
[ "$got" = "$expected" ] || fail "rules held, asked again: $got"
got=$(ask 'sync my-game')
grep -qF "\"error\":{\"code\":\"io\",\"message\":\"Your saves were uploaded to the cloud, but the launcher couldn't record the upload on this computer because the disk that holds $folder is full." <<<"$got" ||
  fail "sync: $got"
got=$(ask 'status my-game')
[ "$(json 'v.ok.enabled && v.ok.baseRevisionId !== null' <<<"$got")" = true ] || fail "status: $got"
[ ! -e "$folder/my-game.json" ] || fail "a state was written on the full disk"

rm "$tmp/data/.filler"
exec {play[1]}>&-
wait "$play_PID" || fail "the tool failed"
state=$(cat "$folder/my-game.json") || fail "the exit wrote no state"
[ "$(json 'v.rules !== null && v.platform === "linux-x64" && v.baseRevisionId !== null' <<<"$state")" = true ] ||
  fail "stored state: $state"

out=$(echo "sync my-game" | timeout 60 "$tool" "${args[@]}")
grep -qF '{"answer":"sync my-game","ok":{"kind":"up-to-date"}}' <<<"$out" || fail "next run: $out"

# A game launched while there is room plays on as the disk fills, and the session store then
# holds what its file no longer takes (here the server's totals of `playtime`). The heartbeats
# still reach the file in place, so a tool killed then, its game ending while no tool runs,
# leaves the game's time up to the last heartbeat for the next start.
mkdir -p "$tmp/library/my-game"
cp "$game" "$tmp/library/my-game/game"
"$tool" install-fixture "$tmp/library/my-game" --slug my-game \
  --game-id 00000000-0000-4000-8000-000000000001 --exe game --arg --sleep-ms --arg 120000
echo '{"schemaVersion":1,"gameOptions":{"my-game":{"skipCloudSaves":true}}}' >"$tmp/data/settings.json"
: >"$tmp/log"
coproc play { exec "$tool" "${args[@]}" --poll-ms 20 --heartbeat-ms 100; }
[ "$(ask recover)" = '{"answer":"recover","ok":null}' ] || fail "recover before the launch"
got=$(ask "launch my-game $tmp/library/my-game")
grep -q '"ok":{"sessionId"' <<<"$got" || fail "launch: $got"
game_pid=$(json 'v.running[0].pid' <"$tmp/data/play/sessions.json")
cat /dev/zero >"$tmp/data/.filler" 2>/dev/null || true
got=$(ask 'playtime my-game')
grep -q '"runningSince":"' <<<"$got" || fail "playtime on the full disk: $got"
held_at=$(date +%s%3N)
last_seen() { json 'v.running.length ? v.running[0].lastSeenMs : 0' <"$tmp/data/play/sessions.json"; }
tenths=0
until [ "$(last_seen)" -gt "$held_at" ]; do
  [ "$tenths" -lt 200 ] || fail "no heartbeat reached the file while the store held: $(cat "$tmp/data/play/sessions.json")"
  sleep 0.1
  tenths=$((tenths + 1))
done
kill -KILL "$play_PID"
wait "$play_PID" 2>/dev/null || true
kill -KILL -- "-$game_pid" || fail "the game ended before it was stopped"
game_pid=
rm "$tmp/data/.filler"
out=$(echo recover | timeout 60 "$tool" "${args[@]}")
grep -q '"state":"exited"' <<<"$out" || fail "the next start did not end the session: $out"
[ "$(json 'v.running.length === 0 && v.sessions.length === 1 && v.sessions[0].endedMs > '"$held_at" <"$tmp/data/play/sessions.json")" = true ] ||
  fail "recorded after the kill: $(cat "$tmp/data/play/sessions.json")"

# A disk still full when the tool ends: what it holds is lost with the process. A game played
# offline (its session never reached the file) and a waiting upload: each line of the end names
# the game and says the record is lost, with no promise to record it later.
echo "played more" >"$tmp/home/.my-game/slot.sav"
cat /dev/zero >"$tmp/data/.filler" 2>/dev/null || true
: >"$tmp/log"
coproc play { exec "$tool" "${args[@]}" --poll-ms 20 2>"$tmp/stderr"; }
[ "$(ask recover)" = '{"answer":"recover","ok":null}' ] || fail "recover on the full disk"
got=$(ask "launch my-game $tmp/library/my-game")
grep -q '"playtimeError":{"code":"io"' <<<"$got" || fail "launch on the full disk: $got"
game_pid=$(json 'v.ok[0].pid' <<<"$(ask running)")
[ "$(ask 'offline on')" = '{"answer":"offline on","ok":true}' ] || fail "offline"
ask 'push my-game' >/dev/null
stop_and_end_saying "on a full disk" "The launcher couldn't record the play time of \"my-game\" on this computer before closing, because the disk that holds $tmp/data/play is full. The play time it recorded before stays; what came after is lost.
The disk that holds $folder is full, so the launcher couldn't record the state of the cloud saves of \"my-game\" on this computer before closing. That record is lost; the next sync compares your saves with the cloud again."
rm "$tmp/data/.filler"

# The play folder turns read-only while a game plays offline, after a heartbeat reached the
# file: the file still records the session running, but at an older last-seen time than the
# heartbeats the store held since, so the next start ends it early. The tool's end says the
# game's play time is lost.
: >"$tmp/log"
coproc play { exec "$tool" "${args[@]}" --poll-ms 20 --heartbeat-ms 100 2>"$tmp/stderr"; }
[ "$(ask recover)" = '{"answer":"recover","ok":null}' ] || fail "recover before the read-only folder"
got=$(ask "launch my-game $tmp/library/my-game")
grep -q '"ok":{"sessionId"' <<<"$got" || fail "launch: $got"
game_pid=$(json 'v.running[0].pid' <"$tmp/data/play/sessions.json")
beat_in_file() { json 'v.running.length ? v.running[0].lastSeenMs > v.running[0].startedMs : false' <"$tmp/data/play/sessions.json"; }
tenths=0
until [ "$(beat_in_file)" = true ]; do
  [ "$tenths" -lt 200 ] || fail "no heartbeat reached the file: $(cat "$tmp/data/play/sessions.json")"
  sleep 0.1
  tenths=$((tenths + 1))
done
[ "$(ask 'offline on')" = '{"answer":"offline on","ok":true}' ] || fail "offline"
mount --bind "$tmp/data/play" "$tmp/data/play" && read_only=1 &&
  mount -o remount,bind,ro "$tmp/data/play" || fail "the play folder did not turn read-only"
sleep 2  # twenty heartbeats the file refuses
stop_and_end_saying "on a read-only play folder" "The launcher couldn't record the play time of \"my-game\" on this computer before closing: Read-only file system (os error 30). The play time it recorded before stays; what came after is lost."
umount "$tmp/data/play"
read_only=
echo "play_tool_full_disk_test: ok"
