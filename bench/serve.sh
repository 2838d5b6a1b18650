#!/bin/sh
# Ingest through `_morva_sdk.serve()` itself, the server as users run it (one
# worker per core it may use: the CPUs of its affinity, here the taskset
# below, or its cgroup's CPU quota where that is fewer; src/base/
# usable_cores.h), beside its health ceiling, side by side in one
# run, wrk at 32 connections and 4 threads:
#   1. GET  /api/v1/health        the ceiling
#   2. POST /api/v1/ingest/event  the realistic session of the server tests
#      (bench/ingest/templates.py: 300-byte tool responses, paths that exist)
#      spread over 32 session ids
#   3. POST /api/v1/ingest/batch  the same events, 50 a batch, 1,000 ids
#   4. GET  /api/v1/health        again: the machine may have changed meanwhile
# Prints each figure and the ratios against the mean of the two health
# figures, with the targets: single events/s at least 0.5 of it, batch
# events/s at least 0.15.
# On a machine of 6 cores or more, the server runs on some cores (taskset)
# and wrk on others, so neither takes the other's time.
# Usage: bench/serve.sh [seconds]
#   MORVA_PYTHON names an interpreter whose `_morva_sdk` is measured instead
#   of this tree's (built with `make wheel` into build/venv otherwise);
#   SERVER_CPUS and WRK_CPUS (taskset lists, default 0-3 and 4-5) move the split.
set -eu
. "$(dirname "$0")/lib.sh"
seconds=${1:-10}
require_tools "apt-get install wrk curl python3" wrk curl python3
if [ -z "${MORVA_PYTHON:-}" ]; then
  make --no-print-directory -C "$root" wheel JOBS="${BENCH_JOBS:-4}" >/dev/null
  MORVA_PYTHON="$root/build/venv/bin/python"
fi
make_scratch

python3 "$root/bench/ingest/templates.py" "$root" "$scratch/templates"
export INGEST_TEMPLATES="$scratch/templates"
export WRK_THREADS=4
# The single events' ids: one a connection.
export INGEST_SESSIONS=32

server_pin=""
wrk_pin=""
if [ "$(nproc)" -ge 6 ] && command -v taskset >/dev/null; then
  server_pin="taskset -c ${SERVER_CPUS:-0-3}"
  wrk_pin="taskset -c ${WRK_CPUS:-4-5}"
  echo "server on cores ${SERVER_CPUS:-0-3} (a worker each), wrk on cores ${WRK_CPUS:-4-5}"
else
  echo "fewer than 6 cores: server and wrk share them"
fi

# Port 0: the system picks a free one, which the banner names. The model
# variables would name a default model; the bench sessions need none.
# shellcheck disable=SC2086 # the pin is a command and its arguments
env -u USERPROFILE -u CLAUDE_MODEL -u ANTHROPIC_MODEL HOME="$scratch" NO_COLOR=1 \
  $server_pin "$MORVA_PYTHON" -u -c 'import _morva_sdk; _morva_sdk.serve(0)' >"$scratch/out" 2>&1 &
server=$!
port=""
for _ in $(seq 600); do  # 30 s: the first start loads the module
  port=$(sed -n 's|^ *http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$scratch/out")
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
[ -n "$port" ] || { cat "$scratch/out" >&2; echo "serve() printed no banner" >&2; exit 1; }
base="http://127.0.0.1:$port"

# wrk's requests/s into $scratch/<name>; answers other than 2xx are told.
measure() {  # name, then wrk's arguments
  name=$1
  shift
  # shellcheck disable=SC2086
  $wrk_pin wrk -t"$WRK_THREADS" -c32 -d"${seconds}s" "$@" >"$scratch/$name.txt"
  wrk_rps "$scratch/$name.txt" >"$scratch/$name"
  errors=$(wrk_non2xx "$scratch/$name.txt")
  [ -z "$errors" ] || echo "$name: $errors answers were not 2xx" >&2
}

# shellcheck disable=SC2086
$wrk_pin wrk -t1 -c32 -d1s "$base/api/v1/health" >/dev/null  # warm-up
measure health1 "$base/api/v1/health"
measure event -s "$root/bench/ingest/event.lua" "$base"
measure batch -s "$root/bench/ingest/batch.lua" "$base"
measure health2 "$base/api/v1/health"

awk -v h1="$(cat "$scratch/health1")" -v h2="$(cat "$scratch/health2")" -v e="$(cat "$scratch/event")" \
    -v b="$(cat "$scratch/batch")" -v s="$seconds" 'BEGIN {
  h = (h1 + h2) / 2
  printf "serve(), 32 connections, wrk 4 threads, %ss each, one server run\n", s
  printf "  GET  /api/v1/health        %10.0f requests/s (first)\n", h1
  printf "  POST /api/v1/ingest/event  %10.0f events/s over 32 sessions\n", e
  printf "  POST /api/v1/ingest/batch  %10.0f events/s (%.0f batches/s of 50)\n", b * 50, b
  printf "  GET  /api/v1/health        %10.0f requests/s (second)\n", h2
  printf "single events/s / health requests/s = %.3f (target >= 0.5) %s\n", e / h, (e / h >= 0.5) ? "ok" : "MISSED"
  printf "batch events/s / health requests/s  = %.3f (target >= 0.15) %s\n", b * 50 / h, (b * 50 / h >= 0.15) ? "ok" : "MISSED"
}'
