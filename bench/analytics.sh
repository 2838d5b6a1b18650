#!/bin/sh
# The analytics overview against the health route (the ceiling of any route)
# in one run, then the overview builder against a bare walk of the store.
#
# Seeds 1,000 sessions of 20 events (statuses cycling) as session files written
# by the server's own save pass into a throw-away home folder, starts the bench
# server (Release) over them and loads both routes with wrk: ms per request at
# one connection, requests/s and p99 at 32 connections, each the median of
# three rounds that alternate between the routes. Target: the overview at
# least 0.5x the health route's requests/s. Then `analytics_bench walk`:
# target: the overview at most 1.5x the bare walk at 10,000 and 100,000.
# Usage: bench/analytics.sh [seconds]
#   BUILD_DIR overrides the build folder; SERVER_THREADS (default 4) and
#   WRK_THREADS (default 4) split the machine between server and load.
set -eu
. "$(dirname "$0")/lib.sh"
build=${BUILD_DIR:-"$root/build"}
seconds=${1:-3}
require_tools "apt-get install wrk" wrk
build_bench_targets "$build" http_bench_server analytics_bench

make_scratch
run_home "$build/bench/analytics_bench" seed 1000 20
start_server "$build/bench/http_bench_server" 0 "${SERVER_THREADS:-4}"
curl -fsS "http://127.0.0.1:$port/api/v1/analytics/overview" | grep -q '"total_sessions":1000' ||
  { echo "the bench server did not load the 1,000 sessions" >&2; exit 1; }

# measure <path> <connections> <file>
measure() {
  threads=${WRK_THREADS:-4}
  [ "$2" -lt "$threads" ] && threads=$2
  wrk -t"$threads" -c"$2" -d"${seconds}s" --latency "http://127.0.0.1:$port$1" >"$3"
  if grep -q "Non-2xx" "$3"; then echo "$1 answered errors" >&2; exit 1; fi
}
# The median of the three rounds' files by requests/s.
median() { for f in "$@"; do echo "$(wrk_rps "$f") $f"; done | sort -n | sed -n 2p | cut -d' ' -f2; }

overview=/api/v1/analytics/overview
health=/api/v1/health
warm_up "http://127.0.0.1:$port$overview"
warm_up "http://127.0.0.1:$port$health"
# Three alternating rounds, so a change in the machine's load hits both routes.
for round in 1 2 3; do
  for route in overview health; do
    eval path=\$$route
    measure "$path" 1 "$scratch/$route-1-$round"
    measure "$path" 32 "$scratch/$route-32-$round"
  done
done

echo "1,000 sessions of 20 events; median of 3 alternating rounds of ${seconds}s"
printf '%-31s %13s %14s %10s\n' route "ms/request@1" "requests/s@32" "p99@32"
for route in overview health; do
  eval path=\$$route
  one=$(median "$scratch/$route-1-1" "$scratch/$route-1-2" "$scratch/$route-1-3")
  many=$(median "$scratch/$route-32-1" "$scratch/$route-32-2" "$scratch/$route-32-3")
  printf '%-31s %13s %14s %10s\n' "GET $path" "$(awk -v r="$(wrk_rps "$one")" 'BEGIN {printf "%.3f", 1000 / r}')" \
    "$(wrk_rps "$many")" "$(wrk_p99 "$many")"
  eval "${route}_rps=$(wrk_rps "$many")"
done
awk -v a="$overview_rps" -v b="$health_rps" \
  'BEGIN {printf "overview / health requests/s at 32: %.2f (target >= 0.5)\n", a / b}'

echo
"$build/bench/analytics_bench" walk
echo "(target: ratio <= 1.5 at 10,000 and 100,000)"
