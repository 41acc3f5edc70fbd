#!/usr/bin/env bash
# A queue repair of an intact game, through the driver as a player's repair goes: the job queued
# with `tovrin-engine queue --action enqueue --kind repair`, then run by `queue --action run`
# against the reference server, which reads and checks every installed byte. Measures what the
# queue's own work costs around the engine's check: the job's claim, the hearing of every drive
# call its work makes, the trash sweep at the start and every folder step reported as an answer.
#
#   bench/queue/repair.sh setup ENGINE          # server + published game + one install (ENGINE)
#   bench/queue/repair.sh run ENGINE            # one repair (the timed command)
#   bench/queue/repair.sh install ENGINE        # one fresh install through the queue (timed too)
#   bench/queue/repair.sh rounds N OLD NEW      # N interleaved rounds with /usr/bin/time
#   bench/queue/repair.sh stop                  # stops the server; the folder stays
#
# Both engines must trust the manifest key the server signs with: configure the second build
# folder with a copy of the first one's dev-keys (see README.md). Scratch data in
# $QUEUE_BENCH_ROOT (default: queue-repair-bench in the system temp folder); every address is
# 127.0.0.1. GAME_MIB (1024) and GAME_FILES (256) size the game.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
root=${QUEUE_BENCH_ROOT:-${TMPDIR:-/tmp}/queue-repair-bench}
key_dir=${KEY_DIR:-$repo/build/release/dev-keys}
slug=bench-repair
library=$root/library
server_json=$root/server.json

die() { echo "repair.sh: $*" >&2; exit 1; }
server_field() { python3 -c "import json,sys; print(json.load(open('$server_json'))['$1'])"; }
# True when the job list on stdin ends with a job done.
last_done() { python3 -c "import json,sys; sys.exit(json.load(sys.stdin)[-1]['status'] != 'done')"; }

start_server() {
  mkdir -p "$root"
  node "$repo/tools/refserver" --data "$root/server" --key-dir "$key_dir" \
    >"$server_json.tmp" 2>"$root/server.log" &
  echo $! >"$root/server.pid"
  for _ in $(seq 1 600); do
    if grep -q '"ready":true' "$server_json.tmp" 2>/dev/null; then
      mv "$server_json.tmp" "$server_json"
      return
    fi
    sleep 0.1
  done
  die "the reference server did not start (see $root/server.log)"
}

# One repair with ENGINE in its own data folder (queue.json beside the engine's name).
repair() {
  local engine=$1 data
  data=$root/data-$(printf '%s' "$engine" | sha256sum | cut -c1-12)
  "$engine" queue --action enqueue --data "$data" --library "$library" --games "$slug" \
    --kind repair >/dev/null
  "$engine" queue --action run --data "$data" --api "$(server_field baseUrl)" \
    --ca "$(server_field caFile)" --library "$library" 2>/dev/null | last_done ||
    die "the repair with $engine did not end done"
}

# One fresh install through the queue with ENGINE, into a library folder of its own emptied
# first: every write and flush of the download goes through the job's hearing.
fresh_install() {
  local engine=$1 name data lib
  name=$(printf '%s' "$engine" | sha256sum | cut -c1-12)
  data=$root/install-data-$name
  lib=$root/install-library-$name
  rm -rf "$data" "$lib"
  "$engine" queue --action enqueue --data "$data" --library "$lib" --games "$slug" >/dev/null
  "$engine" queue --action run --data "$data" --api "$(server_field baseUrl)" \
    --ca "$(server_field caFile)" --library "$lib" 2>/dev/null | last_done ||
    die "the install with $engine did not end done"
}

case ${1:-} in
  setup)
    engine=${2:?usage: repair.sh setup ENGINE}
    [ -f "$key_dir/build-manifest.pem" ] || die "no development key in $key_dir"
    start_server
    game=$root/game
    rm -rf "$game" && mkdir -p "$game/data"
    printf '#!/bin/sh\nexit 0\n' >"$game/start.sh" && chmod +x "$game/start.sh"
    files=${GAME_FILES:-256}
    per_file=$(( ${GAME_MIB:-1024} / files ))
    for i in $(seq 1 "$files"); do
      head -c "$(( per_file * 1048576 ))" /dev/urandom >"$game/data/part-$i.bin"
    done
    node "$repo/tools/refserver" publish --game "$slug" --title "Bench Repair" --version 1.0.0 \
      --channel stable --platform linux-x64 --dir "$game" --data "$root/server" \
      --key-dir "$key_dir" >/dev/null
    curl -sf --cacert "$(server_field caFile)" -X POST \
      -H "Authorization: Bearer refserver-token-alice" \
      "$(server_field baseUrl)/api/v1/games/$slug/claim" >/dev/null || die "the claim failed"
    rm -rf "$library" "$root"/data-*
    data=$root/data-install
    "$engine" queue --action enqueue --data "$data" --library "$library" --games "$slug" >/dev/null
    "$engine" queue --action run --data "$data" --api "$(server_field baseUrl)" \
      --ca "$(server_field caFile)" --library "$library" 2>/dev/null | last_done ||
      die "the install did not end done"
    echo "ready: $library/$slug"
    ;;
  run)
    repair "${2:?usage: repair.sh run ENGINE}"
    ;;
  install)
    fresh_install "${2:?usage: repair.sh install ENGINE}"
    ;;
  rounds)
    rounds=${2:?usage: repair.sh rounds N OLD NEW} old=${3:?} new=${4:?}
    for round in $(seq 1 "$rounds"); do
      for engine in "$old" "$new"; do
        /usr/bin/time -f "round $round $engine %e s %U user %S sys %M KiB" "$0" run "$engine"
      done
    done
    ;;
  stop)
    [ -f "$root/server.pid" ] && kill "$(cat "$root/server.pid")" 2>/dev/null || true
    rm -f "$root/server.pid"
    ;;
  *)
    sed -n '2,17p' "$0"
    exit 64
    ;;
esac
