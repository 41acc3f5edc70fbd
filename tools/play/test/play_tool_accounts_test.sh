#!/usr/bin/env bash
# tovrin-play against the reference server, two accounts on one computer (one data folder, one
# save folder): alice syncs; bob, signed in next, syncs the folder as his first save and uploads
# what he played; alice's next sync meets that as a conflict and her cloud save stays as it was.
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
fail() { echo "play_tool_accounts_test: $*" >&2; exit 1; }
. "$(dirname "$0")/play_session.sh"

mkdir -p "$tmp/server" "$tmp/home/.my-game"
cat >"$tmp/server/catalogue.json" <<'JSON'
{"games": [{"id": "00000000-0000-4000-8000-000000000001", "slug": "my-game", "title": "My Game",
            "cloudSaves": {"enabled": true, "unity": null,
                           "platforms": {"linux-x64": {"root": "{home}/.my-game",
                                                       "include": ["**"], "exclude": []}}}}],
 "grants": [{"user": "alice", "game": "my-game", "source": "grant"},
            {"user": "bob", "game": "my-game", "source": "grant"}]}
JSON
refserver_start "$refserver" "$tmp/ready" --port 0 --data "$tmp/server" ||
  fail "the reference server did not start"
base=$refserver_base
export HOME="$tmp/home" SSL_CERT_FILE=$refserver_ca

# One command in a run of the tool signed in as $1; prints its answer.
as() {
  local out
  out=$(echo "$2" | timeout 60 "$tool" --data "$tmp/data" --server "$base" \
    --token "refserver-token-$1" --device-name pc) || fail "$1 $2: the tool failed: $out"
  grep "^{\"answer\":\"$2\"" <<<"$out" || fail "$1 $2: no answer: $out"
}
kind() { as "$1" "$2" | json 'v.ok ? v.ok.kind : v.error.code + ": " + v.error.message'; }
alice_head() {
  curl -s --cacert "$SSL_CERT_FILE" -H "Authorization: Bearer refserver-token-alice" \
    "$base/api/v1/games/my-game/saves" | json 'JSON.stringify(v.slots)'
}

echo "alice's progress" >"$tmp/home/.my-game/a.sav"
as alice "rules my-game" >/dev/null
[ "$(kind alice 'sync my-game')" = uploaded ] || fail "alice's first sync"
alice_cloud=$(alice_head)

got=$(kind bob 'sync my-game')
[ "$got" = uploaded ] || fail "bob's first sync: $got"
echo "bob played" >"$tmp/home/.my-game/a.sav"
got=$(kind bob 'push my-game')
[ "$got" = uploaded ] || fail "bob's push: $got"

got=$(kind alice 'sync my-game')
[ "$got" = conflict ] || fail "alice's sync after bob: $got"
[ "$(alice_head)" = "$alice_cloud" ] || fail "alice's cloud save changed: $(alice_head)"
[ "$(cat "$tmp/home/.my-game/a.sav")" = "bob played" ] || fail "the folder changed"
echo "play_tool_accounts_test: ok"
