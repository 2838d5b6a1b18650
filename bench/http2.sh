#!/bin/sh
# HTTP/2 beside HTTP/1.1, one run.
# 1. GET /api/v1/health, equal durations, 32 connections each: wrk over
#    HTTP/1.1 (the ceiling), h2load with one stream per connection (-m1), with
#    ten (-m10), and h2load over HTTP/1.1 (--h1: what the load tool itself
#    costs). Prints requests/s of each and the ratios to wrk.
#    Targets: -m1 >= 0.75 x wrk, -m10 >= 1.0 x wrk, no failed request.
# 2. A large read: one session of 250 events of a 1.9 MB command, its
#    GET /api/v1/sessions/big/audit (475 MB) read READS times (default 2) a
#    round on one connection over HTTP/1.1 (h2load --h1) and HTTP/2 (h2load,
#    its default 1 GiB windows), ROUNDS rounds (default 3) alternating the
#    protocols (and the servers). Prints the server's CPU per read (user and
#    system time from /proc/<pid>/stat) and the time per read, and the ratio
#    HTTP/2 / HTTP/1.1; with REV, both servers' figures and now / REV. The
#    answers of both protocols must be byte-identical (sha256 of curl's
#    reads).
# Usage: bench/http2.sh [REV] [seconds]
#   REV: a git revision built in a temporary worktree (bench/baseline.sh)
#   whose bench server runs beside this tree's for the large read.
#   BUILD_DIR overrides the build folder; SERVER_THREADS (default 4) and
#   LOAD_THREADS (default 4) split the machine between server and load.
set -eu
. "$(dirname "$0")/lib.sh"
. "$root/bench/baseline.sh"
rev=$(baseline_arg "$@")
[ -z "$rev" ] || shift
build=${BUILD_DIR:-"$root/build/bench"}
seconds=${1:-10}
threads=${LOAD_THREADS:-4}
require_tools "wrk, nghttp2-client, curl, python3" wrk h2load curl python3
build_bench_targets "$build" http_bench_server

make_scratch
# The large read's servers, stopped by their PIDs.
large_pids=""
large_cleanup() {
  for pid in $large_pids; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in $large_pids; do wait "$pid" 2>/dev/null || true; done
}
trap 'large_cleanup; bench_cleanup; baseline_cleanup' EXIT INT TERM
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

# 2. The large read, on servers of their own (home folders of their own).
kill -INT "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
server=""
# start_large <program> <label>: sets <label>_pid and <label>_port.
start_large() {
  mkdir -p "$scratch/$2"
  env -u USERPROFILE HOME="$scratch/$2" "$1" 0 "${SERVER_THREADS:-4}" >"$scratch/$2.out" &
  eval "$2_pid=$!"
  large_pids="$large_pids $!"
  for _ in $(seq 200); do
    p=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$scratch/$2.out")
    if [ -n "$p" ]; then eval "$2_port=$p"; return 0; fi
    sleep 0.05
  done
  echo "bench server $2 did not start" >&2
  exit 1
}
# fill <port>: 250 PreToolUse events of a 1.9 MB command into session "big".
fill() {
  python3 - "$1" <<'PY'
import http.client, json, sys
connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=120)
head = json.dumps({"sessionId": "big", "hookName": "PreToolUse", "agentId": "root",
                   "agentClass": "claude-code", "toolName": "Bash"})
for index in range(250):
    body = head[:-1] + ',"payload":{"tool_input":' + json.dumps({"command": f"{index} " + "x" * 1_900_000}) + "}}"
    connection.request("POST", "/api/v1/ingest/event", body=body, headers={"Content-Type": "application/json"})
    answer = connection.getresponse()
    answer.read()
    if answer.status != 200:
        sys.exit(f"post {index}: {answer.status}")
PY
}
labels="now"
start_large "$build/bench/http_bench_server" now
if [ -n "$rev" ]; then
  baseline_build "$rev" http_bench_server
  start_large "$baseline_program" old
  labels="old now"
fi
path=/api/v1/sessions/big/audit
for label in $labels; do
  eval "p=\$${label}_port"
  fill "$p"
  curl -sS --http1.1 "http://127.0.0.1:$p$path" | sha256sum | cut -c1-64 >"$scratch/$label.h1.sum"
  curl -sS --http2-prior-knowledge "http://127.0.0.1:$p$path" | sha256sum | cut -c1-64 >"$scratch/$label.h2.sum"
done
reads=${READS:-2}
rounds=${ROUNDS:-3}
clock_ticks=$(getconf CLK_TCK)
# One measure: reads on one connection; adds its CPU ticks and milliseconds
# to <label>_<proto>_ticks and _ms.
measure() {
  label=$1
  proto=$2
  eval "pid=\$${label}_pid; p=\$${label}_port"
  flag=""
  [ "$proto" = h1 ] && flag=--h1
  before=$(cpu_ticks "$pid")
  start=$(date +%s%N)
  # shellcheck disable=SC2086 # no flag or one
  h2load $flag -n"$reads" -c1 -m1 "http://127.0.0.1:$p$path" >"$scratch/large" 2>&1 || true
  end=$(date +%s%N)
  after=$(cpu_ticks "$pid")
  ok=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' "$scratch/large")
  [ "${ok:-0}" = "$reads" ] || { echo "large read failed ($label $proto):" >&2; cat "$scratch/large" >&2; exit 1; }
  eval "${label}_${proto}_ticks=\$(( \${${label}_${proto}_ticks:-0} + after - before ))"
  eval "${label}_${proto}_ms=\$(( \${${label}_${proto}_ms:-0} + (end - start) / 1000000 ))"
}
round=0
while [ "$round" -lt "$rounds" ]; do
  # Alternating orders: a change of the machine's load falls on all alike.
  if [ $((round % 2)) -eq 0 ]; then order="h1 h2"; else order="h2 h1"; fi
  for proto in $order; do
    for label in $labels; do measure "$label" "$proto"; done
  done
  labels=$(echo "$labels" | awk '{for (i = NF; i > 0; i--) printf "%s%s", $i, (i > 1 ? " " : "")}')
  round=$((round + 1))
done
total=$((reads * rounds))
per_read() { awk -v t="$1" -v n="$total" -v hz="$clock_ticks" 'BEGIN { printf "%.0f", t * 1000 / hz / n }'; }
echo "GET $path (475 MB), $reads reads a round on one connection, $rounds rounds"
for label in $labels; do
  eval "h1t=\$${label}_h1_ticks; h2t=\$${label}_h2_ticks; h1m=\$${label}_h1_ms; h2m=\$${label}_h2_ms"
  name=$label
  [ "$label" = old ] && name="$rev"
  echo "  $name: HTTP/1.1 $(per_read "$h1t") ms CPU, $((h1m / total)) ms a read;" \
    "HTTP/2 $(per_read "$h2t") ms CPU, $((h2m / total)) ms a read;" \
    "CPU HTTP/2 / HTTP/1.1 $(ratio "$h2t" "$h1t")"
done
if [ -n "$rev" ]; then
  echo "  now / $rev: CPU HTTP/1.1 $(ratio "$now_h1_ticks" "$old_h1_ticks"), HTTP/2 $(ratio "$now_h2_ticks" "$old_h2_ticks");" \
    "time HTTP/1.1 $(ratio "$now_h1_ms" "$old_h1_ms"), HTTP/2 $(ratio "$now_h2_ms" "$old_h2_ms")"
fi
# Within each server: the audit trail names the times its events came, so
# two servers filled apart differ by those.
for label in $labels; do
  if ! cmp -s "$scratch/$label.h1.sum" "$scratch/$label.h2.sum"; then
    echo "  ANSWERS DIFFER between the protocols ($label)"
    exit 1
  fi
done
echo "  answers byte-identical across the protocols"
