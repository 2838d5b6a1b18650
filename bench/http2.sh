#!/bin/sh
# HTTP/2 beside HTTP/1.1 on GET /api/v1/health, one run, equal durations, 32
# connections each: wrk over HTTP/1.1 (the ceiling), h2load with one stream per
# connection (-m1), with ten (-m10), and h2load over HTTP/1.1 (--h1: what the
# load tool itself costs). Prints requests/s of each and the ratios to wrk.
# Targets: -m1 >= 0.75 x wrk, -m10 >= 1.0 x wrk, no failed request.
# Usage: bench/http2.sh [seconds]
#   BUILD_DIR overrides the build folder; SERVER_THREADS (default 4) and
#   LOAD_THREADS (default 4) split the machine between server and load.
set -eu
. "$(dirname "$0")/lib.sh"
build=${BUILD_DIR:-"$root/build/bench"}
seconds=${1:-10}
threads=${LOAD_THREADS:-4}
require_tools "wrk, nghttp2-client" wrk h2load
build_bench_targets "$build" http_bench_server

make_scratch
start_server "$build/bench/http_bench_server" 0 "${SERVER_THREADS:-4}"
url="http://127.0.0.1:$port/api/v1/health"

warm_up "$url"
wrk -t"$threads" -c32 -d"${seconds}s" "$url" >"$scratch/wrk"
wrk_rps=$(wrk_rps "$scratch/wrk")
wrk_bad=$(wrk_non2xx "$scratch/wrk")

h2() {
  h2load -t"$threads" -c32 -D"$seconds" "$@" "$url" >"$scratch/h2" 2>&1 || true
  rps=$(h2load_rps "$scratch/h2")
  failed=$(h2load_failed "$scratch/h2")
  echo "${rps:-0} ${failed:-?}"
}
set -- $(h2 -m1); m1=$1; m1_failed=$2
set -- $(h2 -m10); m10=$1; m10_failed=$2
set -- $(h2 --h1 -m1); h1=$1; h1_failed=$2

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "GET /api/v1/health, 32 connections, ${seconds}s each"
echo "  wrk HTTP/1.1 (ceiling)  ${wrk_rps} requests/s${wrk_bad:+, ${wrk_bad} non-2xx}"
echo "  h2load -m1   HTTP/2     ${m1} requests/s, failed ${m1_failed}, ratio $(ratio "$m1" "$wrk_rps") (target >= 0.75)"
echo "  h2load -m10  HTTP/2     ${m10} requests/s, failed ${m10_failed}, ratio $(ratio "$m10" "$wrk_rps") (target >= 1.0)"
echo "  h2load --h1  HTTP/1.1   ${h1} requests/s, failed ${h1_failed}, ratio $(ratio "$h1" "$wrk_rps") (the tool's share)"
