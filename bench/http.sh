#!/bin/sh
# Throughput and tail latency of GET /api/v1/health: builds the bench server
# (Release), starts it on a free loopback port and loads it with wrk at 32
# connections. Prints requests/s and the 99th-percentile latency.
# Usage: bench/http.sh [seconds]
#   BUILD_DIR overrides the build folder; SERVER_THREADS (default 4) and
#   WRK_THREADS (default 4) split the machine between server and load.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$root/build"}
seconds=${1:-10}
command -v wrk >/dev/null || { echo "wrk is not installed (Debian: apt-get install wrk)" >&2; exit 1; }
# The benchmark programs are built only when asked for.
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVA_BUILD_BENCH=ON >/dev/null
else
  cmake -S "$root" -B "$build" -DMORVA_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target http_bench_server -j4 >/dev/null

# A throw-away home folder: the bench server loads its (absent) session files.
scratch=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill -INT "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

env -u USERPROFILE HOME="$scratch" "$build/bench/http_bench_server" 0 "${SERVER_THREADS:-4}" >"$scratch/out" &
server=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$scratch/out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "bench server did not start" >&2; exit 1; }

url="http://127.0.0.1:$port/api/v1/health"
wrk -t1 -c32 -d1s "$url" >/dev/null  # warm-up
wrk -t"${WRK_THREADS:-4}" -c32 -d"${seconds}s" --latency "$url" >"$scratch/wrk"
errors=$(sed -n 's/.*Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' "$scratch/wrk")
rps=$(awk '/^Requests\/sec:/ {print $2}' "$scratch/wrk")
p99=$(awk '$1 == "99%" {print $2}' "$scratch/wrk")
echo "GET /api/v1/health, 32 connections, ${seconds}s: ${rps} requests/s, p99 ${p99}${errors:+, ${errors} non-2xx answers}"
