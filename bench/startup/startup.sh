#!/usr/bin/env bash
# Start-up time of tovrin-launcher under Xvfb: from exec to the first paint of the page (the
# first screen grab in which the start page has drawn text), over cold starts (a fresh HOME
# each time), and the resident memory of the launcher and its web process once painted.
# The first start in the new session bus is timed and shown apart: it also starts the desktop
# portal and the accessibility bus, which a desktop session already runs.
#   bench/startup/startup.sh [PATH/TO/tovrin-launcher] [RUNS]
# TOVRIN_BENCH_HOME=DIR keeps one HOME for every run (the user's caches warm after the first).
# Build with the release preset first; the default program is build/release's.
set -euo pipefail
cd "$(dirname "$0")/../.."
launcher=${1:-$PWD/build/release/desktop/app/tovrin-launcher}
runs=${2:-10}
if [[ ${TOVRIN_BENCH_INSIDE:-} != 1 ]]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
    env TOVRIN_BENCH_INSIDE=1 "$0" "$launcher" "$runs"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

# True once the page's light background holds dark pixels (its first line of text) in the
# window's top-left corner; the empty screen is all black. Newer xwdtopnm writes 16-bit
# samples, so the grab is brought to 8 bits first.
painted() {
  xwd -root -silent | xwdtopnm 2>/dev/null | pamdepth 255 | pnmcut 0 0 400 120 | ppmhist -noheader 2>/dev/null |
    awk '$1 + $2 + $3 > 600 { light += $5 } $1 + $2 + $3 < 200 { dark += $5 }
         END { exit !(light > 20000 && dark > 20 && dark < 10000) }'
}
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

times=()
for ((i = 0; i <= runs; i++)); do
  home=${TOVRIN_BENCH_HOME:-$(mktemp -d)}
  start=$(date +%s%N)
  HOME=$home "$launcher" > /dev/null 2>&1 &
  pid=$!
  until painted; do
    sleep 0.01  # leave the processor to the launcher between grabs
    if (($(date +%s%N) - start > 30000000000)); then
      echo "run $i: no paint within 30 s" >&2
      kill "$pid"
      exit 1
    fi
  done
  end=$(date +%s%N)
  ms=$(((end - start) / 1000000))
  ((i == 0)) || times+=("$ms")
  web=0
  for child in $(pgrep -P "$pid" || true); do web=$((web + $(rss_kib "$child"))); done
  label="run $i"
  ((i > 0)) || label="first start in the new session (not counted)"
  echo "$label: first paint after $ms ms; RSS launcher $(($(rss_kib "$pid") / 1024)) MiB, web process $((web / 1024)) MiB"
  kill -TERM "$pid"
  wait "$pid" || true
  [[ -n ${TOVRIN_BENCH_HOME:-} ]] || rm -rf "$home"
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
n=${#sorted[@]}
if ((n % 2)); then median=${sorted[n / 2]}; else median=$(((sorted[n / 2 - 1] + sorted[n / 2]) / 2)); fi
echo "median first paint over $n cold starts: $median ms (goal: at most 1500 ms)"
