#!/bin/sh
# Throughput and tail latency of GET /api/v1/health: builds the bench server
# (Release), starts it on a free loopback port and loads it with wrk at 32
# connections. Prints requests/s and the 99th-percentile latency.
# Usage: bench/http.sh [seconds]
#   BUILD_DIR overrides the build folder; SERVER_THREADS (default 4) and
#   WRK_THREADS (default 4) split the machine between server and load.
set -eu
. "$(dirname "$0")/lib.sh"
build=${BUILD_DIR:-"$root/build"}
seconds=${1:-10}
require_tools "apt-get install wrk" wrk
build_bench_targets "$build" http_bench_server

# A throw-away home folder: the bench server loads its (absent) session files.
make_scratch
start_server "$build/bench/http_bench_server" 0 "${SERVER_THREADS:-4}"

url="http://127.0.0.1:$port/api/v1/health"
warm_up "$url"
wrk -t"${WRK_THREADS:-4}" -c32 -d"${seconds}s" --latency "$url" >"$scratch/wrk"
errors=$(wrk_non2xx "$scratch/wrk")
rps=$(wrk_rps "$scratch/wrk")
p99=$(wrk_p99 "$scratch/wrk")
echo "GET /api/v1/health, 32 connections, ${seconds}s: ${rps} requests/s, p99 ${p99}${errors:+, ${errors} non-2xx answers}"
