#!/bin/sh
# Ingest throughput beside the health ceiling, measured side by side in one
# run on one bench server (4 threads), wrk at 32 connections:
#   1. GET /api/v1/health                       the ceiling
#   2. POST /api/v1/ingest/event                the realistic session of the server tests,
#      300-byte tool responses, paths that exist, 1,000 session ids
#   3. POST /api/v1/ingest/batch                the same events, 50 a batch
#   4. POST /api/v1/ingest/event on full sessions: the same load on 1,000 other
#      session ids, each first sent the stream until it holds its full list of
#      1,000 kept events, the steady state of a long session
# Prints each figure and the ratios with their targets: single events/s at
# least 30% of health requests/s, p99 at most 5x health's; batch events/s at
# least 8% of health requests/s; single events/s on full sessions at least
# 0.9x those on sessions filling from empty (load 2).
# Usage: bench/ingest.sh [seconds]
#        bench/ingest.sh REV [seconds]   baseline mode: REV (a git revision
#          that has the ingest routes) is built in a temporary worktree; its
#          bench server and this tree's are measured one after the other with
#          the same requests, and both figures are printed with their ratios.
#   BUILD_DIR overrides the build folder; SERVER_THREADS (default 4) and
#   WRK_THREADS (default 4) split the machine between server and load;
#   INGEST_SESSIONS (default 1000) is the number of session ids of the single
#   events (1: one hot session).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$root/build"}
. "$root/bench/baseline.sh"
rev=$(baseline_arg "$@")
[ -z "$rev" ] || shift
seconds=${1:-10}
command -v wrk >/dev/null || { echo "wrk is not installed (Debian: apt-get install wrk)" >&2; exit 1; }
# The benchmark programs are built only when asked for.
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVA_BUILD_BENCH=ON >/dev/null
else
  cmake -S "$root" -B "$build" -DMORVA_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target http_bench_server -j4 >/dev/null

scratch=$(mktemp -d)
server=""
stop_server() {
  if [ -n "$server" ]; then kill -INT "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  server=""
}
cleanup() {
  stop_server
  baseline_cleanup
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

python3 "$root/bench/ingest/templates.py" "$root" "$scratch/templates"
export INGEST_TEMPLATES="$scratch/templates"
export WRK_THREADS="${WRK_THREADS:-4}"

# wrk's report: requests/s, p99 in microseconds, non-2xx answers.
measure() {  # name, then wrk's arguments
  name=$1
  shift
  wrk -t"$WRK_THREADS" -c32 -d"${seconds}s" --latency "$@" >"$scratch/$name"
  awk '/^Requests\/sec:/ {print $2}' "$scratch/$name" >"$scratch/$name.rps"
  awk '$1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
       f = (u == "us") ? 1 : (u == "ms") ? 1000 : 1000000; print v * f}' "$scratch/$name" >"$scratch/$name.p99"
  errors=$(sed -n 's/.*Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' "$scratch/$name")
  [ -z "$errors" ] || echo "$name: $errors answers were not 2xx" >&2
}

# The events a full session holds: the server keeps 1,000 (kKeptEvents in
# packages/morva-server/src/session/session_lists.h).
full_session_events=1000

# Sends the load of event.lua to the ids "f-<n>" until each holds
# $full_session_events kept events. Each wrk thread sends to its own ids in
# turn (event.lua), so a thread's last id is the last to fill; those are asked.
fill_full_sessions() {  # base url
  export INGEST_PREFIX=f-
  # The ids event.lua gives each thread (INGEST_SESSIONS of them; 1: one hot session).
  ids=${INGEST_SESSIONS:-1000}
  per_thread=$((ids / WRK_THREADS))
  [ "$per_thread" -ge 1 ] || per_thread=1
  while :; do
    wrk -t"$WRK_THREADS" -c32 -d5s -s "$root/bench/ingest/event.lua" "$1" >/dev/null
    full=yes
    for t in $(seq "$WRK_THREADS"); do
      id="f-$(((t * per_thread - 1) % ids))"
      kept=$(curl -s "$1/api/v1/sessions/$id" | python3 -c 'import json, sys; print(json.load(sys.stdin).get("event_count", 0))')
      [ "$kept" -ge "$full_session_events" ] || full=no
    done
    [ "$full" = yes ] && break
  done
  unset INGEST_PREFIX
}

# Starts one bench server program, measures the four loads with names
# prefixed by $2, and stops it.
measure_server() {  # program, prefix
  # The model variables would name a default model; the bench sessions need none.
  mkdir -p "$scratch/home-$2"
  HOME="$scratch/home-$2" USERPROFILE= NO_COLOR=1 "$1" 0 "${SERVER_THREADS:-4}" >"$scratch/out-$2" &
  server=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$scratch/out-$2")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "bench server did not start" >&2; exit 1; }
  base="http://127.0.0.1:$port"
  wrk -t1 -c32 -d1s "$base/api/v1/health" >/dev/null  # warm-up
  measure "${2}health" "$base/api/v1/health"
  measure "${2}event" -s "$root/bench/ingest/event.lua" "$base"
  measure "${2}batch" -s "$root/bench/ingest/batch.lua" "$base"
  fill_full_sessions "$base"
  export INGEST_PREFIX=f-
  measure "${2}full" -s "$root/bench/ingest/event.lua" "$base"
  unset INGEST_PREFIX
  status=$(curl -s "$base/api/v1/ingest/status" 2>/dev/null || true)
  stop_server
}

if [ -n "$rev" ]; then
  baseline_build "$rev" http_bench_server
  measure_server "$baseline_program" old-
  old_status=$status
  measure_server "$build/bench/http_bench_server" ""
  awk -v rev="$rev" -v s="$seconds" \
      -v oh="$(cat "$scratch/old-health.rps")" -v oe="$(cat "$scratch/old-event.rps")" -v ob="$(cat "$scratch/old-batch.rps")" \
      -v oep="$(cat "$scratch/old-event.p99")" -v of="$(cat "$scratch/old-full.rps")" \
      -v h="$(cat "$scratch/health.rps")" -v e="$(cat "$scratch/event.rps")" -v b="$(cat "$scratch/batch.rps")" \
      -v ep="$(cat "$scratch/event.p99")" -v f="$(cat "$scratch/full.rps")" 'BEGIN {
    printf "32 connections, %ss each, %s and this tree one after the other\n", s, rev
    printf "%-28s %14s %14s %8s\n", "", rev, "now", "ratio"
    printf "%-28s %14.0f %14.0f %7.2fx\n", "GET  /api/v1/health  req/s", oh, h, h / oh
    printf "%-28s %14.0f %14.0f %7.2fx\n", "POST ingest/event  events/s", oe, e, e / oe
    printf "%-28s %14.0f %14.0f %7.2fx\n", "POST ingest/event  p99 us", oep, ep, oep / ep
    printf "%-28s %14.0f %14.0f %7.2fx\n", "POST ingest/batch  events/s", ob * 50, b * 50, b / ob
    printf "%-28s %14.0f %14.0f %7.2fx\n", "POST event, full   events/s", of, f, f / of
    printf "%-28s %14.2f %14.2f\n", "full / filling from empty", of / oe, f / e
    printf "single events/s now / %s = %.2f (target >= 2)\n", rev, e / oe
    printf "full-session events/s / empty-session events/s now = %.2f (target >= 0.9) %s\n", f / e, (f / e >= 0.9) ? "ok" : "MISSED"
  }'
  echo "ingest status after the $rev run: $old_status"
  echo "ingest status after this tree's run: $status"
  exit 0
fi

measure_server "$build/bench/http_bench_server" ""

awk -v h="$(cat "$scratch/health.rps")" -v hp="$(cat "$scratch/health.p99")" \
    -v e="$(cat "$scratch/event.rps")" -v ep="$(cat "$scratch/event.p99")" \
    -v b="$(cat "$scratch/batch.rps")" -v bp="$(cat "$scratch/batch.p99")" \
    -v f="$(cat "$scratch/full.rps")" -v fp="$(cat "$scratch/full.p99")" -v s="$seconds" 'BEGIN {
  printf "32 connections, %ss each, one server run\n", s
  printf "  GET  /api/v1/health        %10.0f requests/s   p99 %8.0f us\n", h, hp
  printf "  POST /api/v1/ingest/event  %10.0f events/s     p99 %8.0f us\n", e, ep
  printf "  POST /api/v1/ingest/batch  %10.0f events/s     p99 %8.0f us (%0.f batches/s of 50)\n", b * 50, bp, b
  printf "  POST /api/v1/ingest/event  %10.0f events/s     p99 %8.0f us on full sessions (1,000 kept events each)\n", f, fp
  printf "single events/s / health requests/s = %.3f (target >= 0.30) %s\n", e / h, (e / h >= 0.30) ? "ok" : "MISSED"
  printf "single p99 / health p99             = %.2f (target <= 5) %s\n", ep / hp, (ep / hp <= 5) ? "ok" : "MISSED"
  printf "batch events/s / health requests/s  = %.3f (target >= 0.08) %s\n", b * 50 / h, (b * 50 / h >= 0.08) ? "ok" : "MISSED"
  printf "full-session events/s / empty-session events/s = %.2f (target >= 0.9) %s\n", f / e, (f / e >= 0.9) ? "ok" : "MISSED"
}'
[ -z "$status" ] || echo "ingest status after the run: $status"
