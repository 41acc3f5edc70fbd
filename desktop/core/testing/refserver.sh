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
  _s=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) && [ -n "$_s" ] && [ "$_s" != Z ]
}

_refserver_field() {
  node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1],"utf8"))[process.argv[2]])' "$1" "$2"
}

# What a server that printed nothing is doing, for the log: its scheduler state, where it
# waits in the kernel and which children it has (a hung certificate command shows there).
_refserver_describe() {
  _d="state $(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1), waiting in $(cat "/proc/$1/wchan" 2>/dev/null)"
  for _c in $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
    _d="$_d; child $_c: $(tr '\0' ' ' <"/proc/$_c/cmdline" 2>/dev/null) wchan: $(cat "/proc/$_c/wchan" 2>/dev/null)"
  done
  echo "$_d"
}

# One start with a bound in tenths of a second: 0 ready, 1 failed, 2 silent until the bound.
_refserver_start_once() {
  _refserver_bound=$1
  shift
  node "$_refserver_dir" "$@" >"$_refserver_ready" &
  refserver_pid=$!
  _refserver_tenths=0
  until grep -q '"ready":true' "$_refserver_ready" 2>/dev/null; do
    if ! _refserver_alive "$refserver_pid"; then
      echo "the reference server ended before it was ready: $(cat "$_refserver_ready")" >&2
      refserver_stop
      return 1
    fi
    if [ "$_refserver_tenths" -ge "$_refserver_bound" ]; then
      echo "the reference server printed no ready line within $((_refserver_bound / 10)) s ($(_refserver_describe "$refserver_pid"))" >&2
      refserver_stop
      return 2
    fi
    sleep 0.1
    _refserver_tenths=$((_refserver_tenths + 1))
  done
}

# A start that prints nothing for 60 s is described and tried once more: on a loaded machine
# one slow start should not fail a test, and the log says what it waited on.
refserver_start() {
  _refserver_dir=$1
  _refserver_ready=$2
  shift 2
  _refserver_status=0
  _refserver_start_once 600 "$@" || _refserver_status=$?
  if [ "$_refserver_status" -eq 2 ]; then
    echo "starting the reference server again" >&2
    _refserver_status=0
    _refserver_start_once 1200 "$@" || _refserver_status=$?
  fi
  [ "$_refserver_status" -eq 0 ] || return 1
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
