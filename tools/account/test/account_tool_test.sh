#!/bin/sh
# tovrin-account against the reference server's identity provider, curl as the browser: whoami,
# sign-in, the same answers from standard input in one process, sign-out, a wrong command.
set -eu
tool=$1
refserver=$2
tmp=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "account_tool_test: $*" >&2; exit 1; }

node "$refserver" --data "$tmp/server" >"$tmp/ready" &
server_pid=$!
for _ in $(seq 100); do [ -s "$tmp/ready" ] && break; sleep 0.1; done
base=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1],"utf8")).baseUrl)' "$tmp/ready")
ca=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1],"utf8")).caFile)' "$tmp/ready")

export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data" SSL_CERT_FILE="$ca"
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tovrin-no-bus
data="$XDG_DATA_HOME/com.tovrin.launcher"
mkdir -p "$data"
printf '{"schemaVersion":1,"account":{"issuer":"%s/idp","apiUrl":"%s/"}}' "$base" "$base" >"$data/settings.json"
printf '#!/bin/sh\nexec curl -s -L -o /dev/null --cacert "%s" "$1"\n' "$ca" >"$tmp/browser"
chmod +x "$tmp/browser"

out=$("$tool" whoami)
[ "$out" = '{"signedIn":false,"person":null,"tokenStore":"encrypted-file"}' ] || fail "whoami: $out"

out=$("$tool" sign-in --browser "$tmp/browser" 2>"$tmp/events")
[ "$out" = '{"sub":"a11ce000-0000-4000-8000-000000000001","name":"Alice Example","email":"alice@example.test"}' ] || fail "sign-in: $out"
grep -qx 'account:state {"signedIn":true,"name":"Alice Example"}' "$tmp/events" || fail "event: $(cat "$tmp/events")"
[ "$(stat -c %a "$data/session.enc")" = 600 ] || fail "session.enc is not 0600"
[ "$(stat -c %a "$data")" = 700 ] || fail "the data folder is not 0700"
grep -q 'refresh' "$data/session.enc" && fail "session.enc holds clear text"

out=$(printf 'whoami\nsign-out\nwhoami\n' | "$tool" 2>"$tmp/events")
expected='{"signedIn":true,"person":{"sub":"a11ce000-0000-4000-8000-000000000001","name":"Alice Example","email":"alice@example.test"},"tokenStore":"encrypted-file"}
null
{"signedIn":false,"person":null,"tokenStore":"encrypted-file"}'
[ "$out" = "$expected" ] || fail "session lines: $out"
[ ! -e "$data/session.enc" ] && [ ! -e "$data/session.key" ] || fail "sign-out left the session files"

if out=$("$tool" dance); then fail "a wrong command succeeded"; fi
case "$out" in '{"code":"usage","message":'*) ;; *) fail "wrong command: $out" ;; esac

out=$(printf 'sign-in --browser /nonexistent/browser\n' | "$tool" 2>/dev/null || true)
[ "$out" = '{"code":"browser","message":"Couldn'"'"'t open the browser: /nonexistent/browser could not be started."}' ] || fail "missing browser: $out"
echo "account_tool_test: ok"
