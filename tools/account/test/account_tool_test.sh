#!/bin/sh
# tovrin-account against the reference server's identity provider, curl as the browser: whoami,
# sign-in, the same answers from standard input in one process, sign-out, a wrong command; or,
# with the part "full-disk", a refresh on a full data disk (a tmpfs of its own: skipped with 77
# where mounting is refused, failed there under CI).
#   account_tool_test.sh TOOL REFSERVER REFSERVER_SH [full-disk]
set -eu
tool=$1
refserver=$2
. "$3"
part=${4:-main}
tmp=$(mktemp -d)
small=
cleanup() {
  refserver_stop
  [ -z "$small" ] || umount "$small" 2>/dev/null || umount -l "$small" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "account_tool_test: $*" >&2; exit 1; }

mkdir -p "$tmp/server/media"
printf '\211PNG\r\n\032\nart' >"$tmp/server/media/cap.png"
cat >"$tmp/server/catalogue.json" <<'JSON'
{"games":[{"id":"0d6f5a1c-2b3e-4c5d-8e9f-0a1b2c3d4e5f","slug":"free-game","title":"Free Game",
  "capsuleUrl":"/media/cap.png",
  "news":[{"id":"n1","title":"One","bodyMd":"b","publishedAt":"2026-01-01T00:00:00.000Z"},
          {"id":"n2","title":"Two","bodyMd":"b","publishedAt":"2026-01-02T00:00:00.000Z"}]}]}
JSON
refserver_start "$refserver" "$tmp/ready" --data "$tmp/server" || fail "no reference server"
base=$refserver_base
ca=$refserver_ca

export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data" SSL_CERT_FILE="$ca"
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tovrin-no-bus
data="$XDG_DATA_HOME/com.tovrin.launcher"
mkdir -p "$data"
printf '{"schemaVersion":1,"account":{"issuer":"%s/idp","apiUrl":"%s/"}}' "$base" "$base" >"$data/settings.json"
printf '#!/bin/sh\nexec curl -s -L -o /dev/null --cacert "%s" "$1"\n' "$ca" >"$tmp/browser"
chmod +x "$tmp/browser"
field() { node -e 'let v=JSON.parse(process.argv[1]);for(const k of process.argv.slice(2))v=v[k];console.log(typeof v==="string"?v:JSON.stringify(v))' "$@"; }

main_part() {
  out=$("$tool" whoami)
  [ "$out" = '{"signedIn":false,"person":null,"tokenStore":"encrypted-file"}' ] || fail "whoami: $out"

  out=$("$tool" sign-in --browser "$tmp/browser" 2>"$tmp/events")
  [ "$out" = '{"sub":"a11ce000-0000-4000-8000-000000000001","name":"Alice Example","email":"alice@example.test"}' ] || fail "sign-in: $out"
  grep -qx 'account:state {"type":"account-state","signedIn":true,"name":"Alice Example"}' "$tmp/events" || fail "event: $(cat "$tmp/events")"
  [ "$(stat -c %a "$data/session.enc")" = 600 ] || fail "session.enc is not 0600"
  [ "$(stat -c %a "$data")" = 700 ] || fail "the data folder is not 0700"
  grep -q 'refresh' "$data/session.enc" && fail "session.enc holds clear text"

  # The pages online, then offline from the cache with the prefetched image inlined.
  out=$("$tool" status)
  [ "$(field "$out" online)" = true ] && [ "$(field "$out" tokenStore)" = encrypted-file ] || fail "status: $out"
  out=$("$tool" games)
  [ "$(field "$out" offline)" = false ] && [ "$(field "$out" data items 0 slug)" = free-game ] || fail "games: $out"
  out=$("$tool" claim free-game)
  [ "$(field "$out" game slug)" = free-game ] || fail "claim: $out"
  out=$("$tool" news free-game)
  [ "$(field "$out" unread)" = 2 ] || fail "news: $out"
  out=$("$tool" mark-read free-game n1)
  [ "$out" = 1 ] || fail "mark-read: $out"
  out=$("$tool" offline on 2>"$tmp/events")
  [ "$(field "$out" offlineMode)" = true ] && [ "$(field "$out" online)" = false ] || fail "offline on: $out"
  grep -qx 'settings:changed {"type":"settings-changed"}' "$tmp/events" || fail "offline events: $(cat "$tmp/events")"
  out=$("$tool" games)
  [ "$(field "$out" offline)" = true ] || fail "games offline: $out"
  case "$(field "$out" data items 0 capsuleUrl)" in data:image/png\;base64,*) ;; *) fail "image not inlined: $out" ;; esac
  out=$("$tool" library)
  [ "$(field "$out" offline)" = true ] && [ "$(field "$out" data items 0 game slug)" = free-game ] || fail "library offline: $out"
  out=$("$tool" news free-game)
  [ "$(field "$out" offline)" = true ] && [ "$(field "$out" unread)" = 1 ] || fail "news offline: $out"
  if out=$("$tool" game other-game); then fail "an unsaved page answered: $out"; fi
  [ "$(field "$out" code)" = offline-not-cached ] || fail "unsaved page: $out"
  if out=$("$tool" claim free-game); then fail "claim offline answered: $out"; fi
  [ "$(field "$out" code)" = offline-mode ] || fail "claim offline: $out"
  "$tool" offline off >/dev/null || fail "offline off"

  out=$(printf 'whoami\nsign-out\nwhoami\n' | "$tool" 2>"$tmp/events")
  expected='{"signedIn":true,"person":{"sub":"a11ce000-0000-4000-8000-000000000001","name":"Alice Example","email":"alice@example.test"},"tokenStore":"encrypted-file"}
null
{"signedIn":false,"person":null,"tokenStore":"encrypted-file"}'
  [ "$out" = "$expected" ] || fail "session lines: $out"
  [ ! -e "$data/session.enc" ] && [ ! -e "$data/session.key" ] || fail "sign-out left the session files"
  [ -z "$(ls -A "$data/cache/people" 2>/dev/null)" ] || fail "sign-out left the person's pages"

  if out=$("$tool" dance); then fail "a wrong command succeeded"; fi
  case "$out" in '{"code":"usage","message":'*) ;; *) fail "wrong command: $out" ;; esac

  out=$(printf 'sign-in --browser /nonexistent/browser\n' | "$tool" 2>/dev/null || true)
  [ "$out" = '{"code":"browser","message":"Couldn'"'"'t open the browser: /nonexistent/browser could not be started."}' ] || fail "missing browser: $out"
}

# The provider's refresh tokens are single-use, and a 30 s token is refreshed at every call. A
# refresh on a full data disk fails its command ("Couldn't keep the sign-in on this computer"),
# and the tool stores the new session as it ends once the disk has room, so the next run is
# still signed in; a disk still full then is said on standard error, with exit status 1.
full_disk_part() {
  data="$tmp/small/com.tovrin.launcher"
  mkdir -p "$data"
  if ! mount -t tmpfs -o size=1m,mode=0700 tmpfs "$data" 2>"$tmp/mount.err"; then
    why="no tmpfs of its own here: $(cat "$tmp/mount.err")"
    [ -z "${CI:-}" ] || fail "CI is set, so the full-disk part may not skip: $why"
    echo "account_tool_test: the full-disk part is skipped, $why"
    exit 77
  fi
  small=$data
  export XDG_DATA_HOME="$tmp/small"
  printf '{"schemaVersion":1,"account":{"issuer":"%s/idp","apiUrl":"%s/"}}' "$base" "$base" >"$data/settings.json"
  curl -s -o /dev/null --cacert "$ca" -H 'content-type: application/json' -d '{"tokenLifetime":30}' "$base/__control/idp" || fail "token lifetime"
  "$tool" sign-in --browser "$tmp/browser" >/dev/null 2>&1 || fail "sign-in on the small disk"
  fill() { dd if=/dev/zero of="$data/.filler" bs=64k 2>/dev/null || true; }
  not_kept='{"code":"auth","message":"Couldn'"'"'t keep the sign-in on this computer: No space left on device."}'

  fill
  mkfifo "$tmp/in"
  "$tool" <"$tmp/in" >"$tmp/out" 2>"$tmp/err" &
  pid=$!
  exec 3>"$tmp/in"
  echo me >&3
  tenths=0
  until [ -s "$tmp/out" ] || [ "$tenths" -ge 600 ]; do sleep 0.1; tenths=$((tenths + 1)); done
  [ "$(cat "$tmp/out")" = "$not_kept" ] || fail "refresh on a full disk: $(cat "$tmp/out")"
  rm -f "$data/.filler"
  exec 3>&-
  wait "$pid" || true  # its command failed
  grep -q '"code":"token-store"' "$tmp/err" && fail "not stored at the end: $(cat "$tmp/err")"
  out=$("$tool" me) || fail "signed out after the full disk: $out"
  [ "$(field "$out" offline)" = false ] || fail "me after the full disk: $out"

  fill
  if out=$("$tool" me 2>"$tmp/err"); then fail "a refresh on a full disk answered: $out"; fi
  [ "$out" = "$not_kept" ] || fail "refresh on a full disk: $out"
  grep -qx '{"code":"token-store","message":"Couldn'"'"'t keep the sign-in on this computer: No space left on device."}' "$tmp/err" \
    || fail "a full disk at the end is not said: $(cat "$tmp/err")"
  rm -f "$data/.filler"
}

case $part in
  main) main_part ;;
  full-disk) full_disk_part ;;
  *) fail "no part $part" ;;
esac
echo "account_tool_test: $part ok"
