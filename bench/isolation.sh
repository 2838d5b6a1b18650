#!/bin/sh
# Isolation of sessions: the reads of one session B (its record, the session
# list, the ingest status; wrk, 4 connections) while session A ingests tool
# results of 1.9 MB as an agent posts them, one after another (rounds of 25
# into a fresh id, each round's session deleted after it so memory stays
# flat), beside the same reads with A idle, on one bench server (4 threads).
# Prints B's p99 both ways and their ratio (target: at most 3).
# Usage: bench/isolation.sh [seconds]
#        bench/isolation.sh REV [seconds]   baseline mode: REV is built in a
#          temporary worktree and measured the same way first, and both rows
#          are printed.
#   BUILD_DIR overrides the build folder; SERVER_THREADS (default 4).
set -eu
. "$(dirname "$0")/lib.sh"
. "$root/bench/baseline.sh"
build=${BUILD_DIR:-"$root/build"}
rev=$(baseline_arg "$@")
[ -z "$rev" ] || shift
seconds=${1:-10}
require_tools "apt-get install wrk curl python3" wrk curl python3
build_bench_targets "$build" http_bench_server
make_scratch
trap 'bench_cleanup; baseline_cleanup' EXIT INT TERM
python3 "$root/bench/isolation/bodies.py" "$scratch/bodies"

# Posts of A: rounds of 25, one after another, into a fresh id, each round's
# session deleted after it, until the file "$scratch/stop" appears.
load_a() {
  round=0
  while [ ! -f "$scratch/stop" ]; do
    round=$((round + 1))
    sed "s/@SID@/iso-a-$round/g" "$scratch/bodies/a.json" >"$scratch/a-round.json"
    for _ in $(seq 25); do
      curl -s -o /dev/null -H 'Content-Type: application/json' --data-binary @"$scratch/a-round.json" \
        "$base/api/v1/ingest/event"
    done
    curl -s -o /dev/null -X DELETE "$base/api/v1/sessions/iso-a-$round"
  done
  echo "$round" >"$scratch/rounds"
}

# p99 of B's reads in microseconds, from a wrk report.
p99_us() {
  awk '$1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
       f = (u == "us") ? 1 : (u == "ms") ? 1000 : 1000000; print v * f}' "$1"
}

# Measures one server program: B's reads idle, then with A loading; sets
# idle_p99, busy_p99 (microseconds) and rounds.
measure_server() {  # program, name
  rm -rf "$scratch/.morva" "$scratch/stop"
  start_server "$1" 0 "${SERVER_THREADS:-4}"
  base="http://127.0.0.1:$port"
  curl -s -o /dev/null -H 'Content-Type: application/json' --data-binary @"$scratch/bodies/b.json" \
    "$base/api/v1/ingest/event"
  wrk -t1 -c4 -d1s -s "$root/bench/isolation/reads.lua" "$base" >/dev/null  # warm-up
  wrk -t2 -c4 -d"${seconds}s" --latency -s "$root/bench/isolation/reads.lua" "$base" >"$scratch/$2-idle"
  load_a &
  loader=$!
  sleep 1  # A's first round under way
  wrk -t2 -c4 -d"${seconds}s" --latency -s "$root/bench/isolation/reads.lua" "$base" >"$scratch/$2-busy"
  touch "$scratch/stop"
  wait "$loader"
  for report in "$scratch/$2-idle" "$scratch/$2-busy"; do
    errors=$(wrk_non2xx "$report")
    [ -z "$errors" ] || echo "$(basename "$report"): $errors answers were not 2xx" >&2
  done
  idle_p99=$(p99_us "$scratch/$2-idle")
  busy_p99=$(p99_us "$scratch/$2-busy")
  rounds=$(cat "$scratch/rounds")
  kill -INT "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
}

row() {  # label, idle, busy, rounds
  awk -v l="$1" -v i="$2" -v b="$3" -v r="$4" 'BEGIN {
    printf "%-10s B p99 idle %9.0f us   busy %9.0f us   busy/idle %6.2f   (A: %d rounds of 25 x 1.9 MB)\n", l, i, b, b / i, r
  }'
}

echo "B's reads (record, list, ingest status) at 4 connections, ${seconds}s each"
if [ -n "$rev" ]; then
  baseline_build "$rev" http_bench_server
  measure_server "$baseline_program" old
  row "$rev" "$idle_p99" "$busy_p99" "$rounds"
fi
measure_server "$build/bench/http_bench_server" now
row "now" "$idle_p99" "$busy_p99" "$rounds"
awk -v i="$idle_p99" -v b="$busy_p99" 'BEGIN {
  printf "B p99 with A busy / with A idle = %.2f (target <= 3) %s\n", b / i, (b / i <= 3) ? "ok" : "MISSED"
}'
