# For shell tests: the reference server as a background child with a bounded start and stop,
# as RefServerProcess gives the C++ tests, so a server that never comes up or never ends
# fails the test instead of hanging it. POSIX sh; source it, then:
#   refserver_start REFSERVER_DIR READY_FILE [ARG...]  on success sets refserver_base and
#                                                      refserver_ca; else says why, returns 1
#   refserver_stop                                     SIGTERM, SIGKILL after 5 s, reaped
refserver_pid=
refserver_base=
refserver_ca=

# A zombie counts as ended: the shell may not have reaped it yet.
_refserver_alive() {
  [ -r "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat")" != Z ]
}

_refserver_field() {
  node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1],"utf8"))[process.argv[2]])' "$1" "$2"
}

refserver_start() {
  _refserver_dir=$1
  _refserver_ready=$2
  shift 2
  node "$_refserver_dir" "$@" >"$_refserver_ready" &
  refserver_pid=$!
  _refserver_tenths=0
  until grep -q '"ready":true' "$_refserver_ready" 2>/dev/null; do
    if ! _refserver_alive "$refserver_pid"; then
      echo "the reference server ended before it was ready: $(cat "$_refserver_ready")" >&2
      refserver_stop
      return 1
    fi
    if [ "$_refserver_tenths" -ge 1200 ]; then
      echo "the reference server printed no ready line within 120 s" >&2
      refserver_stop
      return 1
    fi
    sleep 0.1
    _refserver_tenths=$((_refserver_tenths + 1))
  done
  refserver_base=$(_refserver_field "$_refserver_ready" baseUrl)
  refserver_ca=$(_refserver_field "$_refserver_ready" caFile)
}

refserver_stop() {
  [ -n "$refserver_pid" ] || return 0
  kill -TERM "$refserver_pid" 2>/dev/null || true
  _refserver_tenths=0
  while _refserver_alive "$refserver_pid" && [ "$_refserver_tenths" -lt 50 ]; do
    sleep 0.1
    _refserver_tenths=$((_refserver_tenths + 1))
  done
  kill -KILL "$refserver_pid" 2>/dev/null || true
  wait "$refserver_pid" 2>/dev/null || true
  refserver_pid=
}
