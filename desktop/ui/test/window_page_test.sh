#!/usr/bin/env bash
# The embedded page in the real window: with the stored theme "dark" and then "light", the page
# mounts, reads the settings through the command bridge and paints the main region in that
# theme's background (read back from a screenshot of the virtual display). In the dark run the
# keyboard then picks "Light" on the Settings screen: the save reaches settings.json and the
# core's "settings:changed" makes the page apply the new theme.
#   window_page_test.sh PATH/TO/tovrin-launcher PATH/TO/tovrin_xkeys
set -euo pipefail
launcher=$1
xkeys=$2
if [[ ${TOVRIN_VIRTUAL_SESSION:-} != 1 ]]; then
  exec "$(dirname "$0")/../../app/virtual_session.sh" "$0" "$@"
fi
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The colour of one pixel of the root window, as rrggbb.
pixel() {
  xwd -root -silent | xwdtopnm 2>/dev/null | pnmcut -left "$1" -top "$2" -width 1 -height 1 | pnmdepth 255 |
    tail -c 3 | od -An -tx1 | tr -d ' \n'
}

run_with_theme() {
  local theme=$1 expected=$2
  export HOME=$work/$theme
  unset XDG_DATA_HOME
  local data=$HOME/.local/share/com.tovrin.launcher
  mkdir -p "$data"
  printf '{"schemaVersion":1,"theme":"%s"}\n' "$theme" > "$data/settings.json"
  "$launcher" > "$work/$theme.log" 2>&1 &
  pid=$!
  local id=""
  for _ in $(seq 1 300); do
    id=$(xwininfo -root -tree | awk '/"Tovrin Launcher"/ {print $1; exit}')
    [[ -n $id ]] && break
    sleep 0.1
  done
  [[ -n $id ]] || fail "no window appeared: $(cat "$work/$theme.log")"
  # A point well inside the main region, below the heading and right of the sidebar.
  local geometry x y
  geometry=$(xwininfo -id "$id")
  x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$geometry")
  y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$geometry")
  wait_for_colour "$theme" "$expected" $((x + 1000)) $((y + 650))
  echo "ok   window shows the stored theme $theme"
  if [[ $theme == dark ]]; then
    choose_light_theme "$data/settings.json" $((x + 600)) $((y + 400))
    # The sidebar's surface, which stays in place whatever the screen scrolled to.
    wait_for_colour "$theme-then-light" ffffff $((x + 100)) $((y + 600))
    echo "ok   settings:changed re-applies the theme chosen on the Settings screen"
  fi
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
}

wait_for_colour() {
  local name=$1 expected=$2 seen=""
  for _ in $(seq 1 150); do
    seen=$(pixel "$3" "$4")
    [[ $seen == "$expected" ]] && break
    sleep 0.2
  done
  xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > "${TOVRIN_UI_TEST_OUTPUT:-$work}/window-$name.png" 2>/dev/null || true
  [[ $seen == "$expected" ]] || fail "$name: main region is #$seen, expected #$expected"
}

# Alt+3 then Alt+4 open Settings afresh with the focus on its heading; the theme group is the first tab stop
# after 8 to 12 others (how many depends on the account and folder answers the core gives), and
# ArrowUp moves its choice from Dark to Light. Up on the stops before it changes nothing.
choose_light_theme() {
  local file=$1 tabs
  for count in 8 9 10 11 12; do
    tabs=()
    for _ in $(seq 1 "$count"); do tabs+=(Tab); done
    "$xkeys" "$2" "$3" Alt+3 Alt+4 "${tabs[@]}" Up
    for _ in $(seq 1 10); do
      grep -q '"theme": *"light"' "$file" && return 0
      sleep 0.2
    done
  done
  fail "the Settings screen did not save the light theme: $(cat "$file")"
}

mkdir -p "${TOVRIN_UI_TEST_OUTPUT:-$work}"
run_with_theme dark 141726
run_with_theme light f5f7fb
echo "window page test passed"
