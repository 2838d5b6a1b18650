#!/bin/sh
# One read of the session list over HTTP, and of the analytics tokens list (a
# row per session as well), side by side with a baseline revision in one run.
#
# Seeds N sessions (default 10,000) of 2 events as session files written by
# the server's own save pass, starts the bench server of this tree and, given
# REV, of that revision (built in a temporary worktree, bench/baseline.sh)
# over copies of them, both with SERVER_THREADS workers (default 3) on
# SERVER_CPUS (default 0-2), and reads each route READS times (default 20)
# on one connection, over HTTP/1.1 and HTTP/2 (h2load), in alternating
# rounds (REV, now, now, REV; ROUNDS pairs, default 2). Per route and
# protocol: ms a read and the server's CPU ms a read (from /proc), summed
# over the rounds, and now / REV (target for the list: at most 1.1).
# Without REV, this tree's figures alone, then the in-process bench of the
# list's builders (session_list_bench).
# COLD=1: instead, the first read of the list after a start, over HTTP/1.1:
# each round starts each server anew on the same saved sessions (REV, now,
# now, REV), reads the list once and stops it.
# Usage: bench/session_list.sh [REV] [sessions]
#   BUILD_DIR overrides the build folder.
set -eu
. "$(dirname "$0")/lib.sh"
. "$root/bench/baseline.sh"
rev=$(baseline_arg "$@")
[ -z "$rev" ] || shift
sessions=${1:-10000}
reads=${READS:-20}
rounds=${ROUNDS:-2}
threads=${SERVER_THREADS:-3}
cpus=${SERVER_CPUS:-0-2}
build=${BUILD_DIR:-"$root/build/main"}
require_tools "nghttp2-client, util-linux" h2load taskset
build_bench_targets "$build" http_bench_server analytics_bench session_list_bench

make_scratch
second=""
cleanup_all() {
  if [ -n "$second" ]; then kill -INT "$second" 2>/dev/null || true; wait "$second" 2>/dev/null || true; fi
  bench_cleanup
  baseline_cleanup
}
trap cleanup_all EXIT INT TERM
run_home "$build/bench/analytics_bench" seed "$sessions" 2 >/dev/null
# Each server in a home of its own (a server keeps its home to itself).
mkdir -p "$scratch/rev"
cp -R "$scratch/.morva" "$scratch/rev/.morva"

# serve <program> <home>: starts a server on $cpus; sets `started` and `at`.
serve() {
  serve_unread "$@"
  loaded "$at"
}
# serve_unread <program> <home>: the same, its sessions read by no one yet.
serve_unread() {
  env -u USERPROFILE HOME="$2" taskset -c "$cpus" "$1" 0 "$threads" >"$2/out" &
  started=$!
  at=$(bench_server_port "$2/out" 600)
  [ -n "$at" ] || { echo "bench server did not start" >&2; exit 1; }
}
# loaded <port>: stops unless the server there holds the sessions seeded.
loaded() {
  curl -fsS "http://127.0.0.1:$1/api/v1/analytics/overview" | grep -q "\"total_sessions\":$sessions" ||
    { echo "the bench server did not load the $sessions sessions" >&2; exit 1; }
}

ticks=$(getconf CLK_TCK)
# measure <name> <pid> <port> <path> <h1|h2>: appends "name path proto ms cpu_ms" (per read).
measure() {
  flag=""
  [ "$5" = h1 ] && flag="--h1"
  before=$(cpu_ticks "$2")
  # shellcheck disable=SC2086 # the flag is one word or none
  h2load $flag -n"$reads" -c1 -m1 "http://127.0.0.1:$3$4" >"$scratch/h2" 2>&1 || true
  after=$(cpu_ticks "$2")
  grep -q "succeeded, 0 failed, 0 errored" "$scratch/h2" && grep -q "status codes: $reads 2xx" "$scratch/h2" ||
    { echo "$1 $4 $5: not every read succeeded" >&2; cat "$scratch/h2" >&2; exit 1; }
  ms=$(sed -n 's/^finished in \([0-9.]*\)\(m*s\),.*/\1 \2/p' "$scratch/h2" |
    awk -v n="$reads" '{ v = ($2 == "ms") ? $1 : $1 * 1000; printf "%.3f", v / n }')
  echo "$1 $4 $5 $ms $(( (after - before) ))" |
    awk -v t="$ticks" -v n="$reads" '{ printf "%s %s %s %s %.3f\n", $1, $2, $3, $4, $5 * 1000 / t / n }' >>"$scratch/figures"
}

if [ "${COLD:-0}" = 1 ]; then
  [ -z "$rev" ] || baseline_build "$rev" http_bench_server
  reads=1
  # cold_read <name> <program> <home>: the first read of the list after a start.
  cold_read() {
    serve_unread "$2" "$3"
    server=$started  # stopped by bench_cleanup if this stops here
    measure "$1" "$started" "$at" /api/v1/sessions h1
    loaded "$at"
    kill -INT "$started"
    wait "$started" || true
    server=""
  }
  : >"$scratch/figures"
  round=0
  while [ "$round" -lt "$rounds" ]; do
    if [ -n "$rev" ]; then
      cold_read rev "$baseline_program" "$scratch/rev"
      cold_read now "$build/bench/http_bench_server" "$scratch"
      cold_read now "$build/bench/http_bench_server" "$scratch"
      cold_read rev "$baseline_program" "$scratch/rev"
    else
      cold_read now "$build/bench/http_bench_server" "$scratch"
    fi
    round=$((round + 1))
  done
  echo "the first read of the list of $sessions sessions after a start, $rounds rounds, server on cpus $cpus" \
    "with $threads workers"
  awk -v rev="${rev:-}" '
    { t[$1] += $4; c[$1] += $5; n[$1]++ }
    END {
      printf "now %.1f ms, %.1f cpu ms", t["now"] / n["now"], c["now"] / n["now"]
      if (rev != "") printf "; %s %.1f ms, %.1f cpu ms; time x %.2f, cpu x %.2f", rev, t["rev"] / n["rev"],
        c["rev"] / n["rev"], (t["now"] / n["now"]) / (t["rev"] / n["rev"]), (c["now"] / n["now"]) / (c["rev"] / n["rev"])
      printf "\n"
    }' "$scratch/figures"
  exit 0
fi

serve "$build/bench/http_bench_server" "$scratch"
now_pid=$started now_port=$at
server=$now_pid  # stopped by bench_cleanup
if [ -n "$rev" ]; then
  baseline_build "$rev" http_bench_server
  serve "$baseline_program" "$scratch/rev"
  second=$started
  rev_pid=$started rev_port=$at
fi

paths="/api/v1/sessions /api/v1/analytics/tokens"
: >"$scratch/figures"
for path in $paths; do
  for proto in h1 h2; do
    measure warm "$now_pid" "$now_port" "$path" "$proto"
    [ -z "$rev" ] || measure warm "$rev_pid" "$rev_port" "$path" "$proto"
  done
done
: >"$scratch/figures"
round=0
while [ "$round" -lt "$rounds" ]; do
  for path in $paths; do
    for proto in h1 h2; do
      if [ -n "$rev" ]; then
        measure rev "$rev_pid" "$rev_port" "$path" "$proto"
        measure now "$now_pid" "$now_port" "$path" "$proto"
        measure now "$now_pid" "$now_port" "$path" "$proto"
        measure rev "$rev_pid" "$rev_port" "$path" "$proto"
      else
        measure now "$now_pid" "$now_port" "$path" "$proto"
      fi
    done
  done
  round=$((round + 1))
done

echo "one read of $sessions sessions, $reads reads a batch, server on cpus $cpus with $threads workers"
printf '%-26s %-3s %10s %12s' route "" "now ms" "now cpu ms"
[ -z "$rev" ] || printf ' %10s %12s %8s %8s' "$rev ms" "$rev cpu" "time x" "cpu x"
printf '\n'
awk -v rev="${rev:-}" '
  { key = $2 " " $3; t[$1, key] += $4; c[$1, key] += $5; n[$1, key]++; keys[key] = 1 }
  END {
    for (key in keys) {
      split(key, k, " ")
      printf "%-26s %-3s %10.2f %12.2f", k[1], k[2], t["now", key] / n["now", key], c["now", key] / n["now", key]
      if (rev != "") {
        rt = t["rev", key] / n["rev", key]; rc = c["rev", key] / n["rev", key]
        printf " %10.2f %12.2f %8.2f %8.2f", rt, rc, (t["now", key] / n["now", key]) / rt,
          (c["now", key] / n["now", key]) / rc
      }
      printf "\n"
    }
  }' "$scratch/figures" | sort
[ -n "$rev" ] || "$build/bench/session_list_bench" "$sessions"
