#!/bin/sh
# Ingest throughput beside the health ceiling, wrk at 32 connections
# (WRK_CONNECTIONS):
#   1. GET /api/v1/health                       the ceiling
#   2. POST /api/v1/ingest/event                the realistic session of the server tests,
#      300-byte tool responses, paths that exist, 1,000 session ids
#   3. POST /api/v1/ingest/batch                the same events, 50 a batch
#   4. POST /api/v1/ingest/event on full sessions: the same load on 1,000 other
#      session ids, each first sent the stream until it holds its full list of
#      1,000 kept events, the steady state of a long session
# Beside each figure, the server's CPU per request (user and system time of
# its process over the load, from /proc/<pid>/stat, over the requests wrk
# counted).
# Prints each figure and the ratios with their targets: single events/s at
# least 30% of health requests/s, p99 at most 5x health's; batch events/s at
# least 8% of health requests/s; single events/s on full sessions at least
# 0.9x those on sessions filling from empty (load 2).
# Usage: bench/ingest.sh [seconds]
#        bench/ingest.sh REV [seconds per round]   baseline mode: REV (a git
#          revision that has the ingest routes) is built in a temporary
#          worktree (bench/baseline.sh); its bench server and this tree's run
#          at once, and each load is sent to them in alternating rounds
#          (REV, now, now, REV, ...; ROUNDS of them, default 8, 3 s each), so
#          a change of the machine's load falls on both alike. Prints both
#          figures, their ratio, and the lowest and highest ratio of adjacent
#          rounds, which shows the noise.
#          Each round prints p50 and p99 beside throughput and CPU per request.
#   Small events' tail, as the server runs on a machine shared with its
#   clients:  INGEST_SESSIONS=64 LOADS=full bench/ingest.sh REV 5
#   BUILD_DIR overrides the build folder. Both servers run on the same cores,
#   SERVER_CPUS (a taskset list; in baseline mode 0-2 by default on a machine
#   of 6 cores or more, else unpinned), and wrk on WRK_CPUS (default 3-5); SERVER_THREADS (default the cores the servers may use, the worker
#   count serve() picks; REV_THREADS, default the same, for REV's server, to
#   set it beside the worker count a revision's serve() picked) and
#   WRK_THREADS (default 4). INGEST_SESSIONS (default
#   1000) is the number of session ids of the single events (1: one hot
#   session). LOADS picks loads among "health event batch full" (the default:
#   all of them).
set -eu
. "$(dirname "$0")/lib.sh"
. "$root/bench/baseline.sh"
rev=$(baseline_arg "$@")
[ -z "$rev" ] || shift
if [ -n "$rev" ]; then
  seconds=${1:-3}
  rounds=${ROUNDS:-8}
else
  seconds=${1:-10}
  rounds=1
fi
build=${BUILD_DIR:-"$root/build/main"}
require_tools "apt-get install wrk" wrk curl
loads=${LOADS:-health event batch full}
has_load() { case " $loads " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

# Pinned, the servers compete for the same cores as they would with the rest
# of a machine, and wrk takes none of theirs.
server_cpus=${SERVER_CPUS:-}
if [ -z "${SERVER_CPUS+set}" ] && [ -n "$rev" ] && [ "$(nproc)" -ge 6 ]; then server_cpus=0-2; fi
server_pin=""
wrk_pin=""
if [ -n "$server_cpus" ]; then
  require_tools "apt-get install util-linux" taskset
  server_pin="taskset -c $server_cpus"
  wrk_cpus=${WRK_CPUS:-3-5}
  wrk_pin="taskset -c $wrk_cpus"
fi
# serve() runs one worker per core it may use.
server_threads=${SERVER_THREADS:-$($server_pin nproc)}
rev_threads=${REV_THREADS:-$server_threads}
build_bench_targets "$build" http_bench_server
clock_ticks=$(getconf CLK_TCK)

scratch=$(mktemp -d)
# The running servers' PIDs, by label ("old", "now").
old_pid=""
now_pid=""
cleanup() {
  for pid in $old_pid $now_pid; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in $old_pid $now_pid; do wait "$pid" 2>/dev/null || true; done
  baseline_cleanup
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

python3 "$root/bench/ingest/templates.py" "$root" "$scratch/templates"
export INGEST_TEMPLATES="$scratch/templates"
export WRK_THREADS="${WRK_THREADS:-4}"
export WRK_CONNECTIONS="${WRK_CONNECTIONS:-32}"

# start <program> <label> <threads>: starts a bench server in a home of its own and
# sets <label>_pid and <label>_base. Started here, not in a subshell, so that
# $! is the server itself, whose CPU is read.
start() {
  mkdir -p "$scratch/home-$2"
  # shellcheck disable=SC2086 # the pin is a command and its arguments
  env -u USERPROFILE HOME="$scratch/home-$2" NO_COLOR=1 $server_pin "$1" 0 "$3" >"$scratch/out-$2" &
  eval "$2_pid=$!"
  port=$(bench_server_port "$scratch/out-$2")
  [ -n "$port" ] || { echo "bench server $2 did not start" >&2; exit 1; }
  eval "$2_base=http://127.0.0.1:$port"
  warm_up "http://127.0.0.1:$port/api/v1/health"
}

# round <label> <load> <wrk argument>...: one round of a load against one
# server; appends "requests/s p99-us cpu-us-per-request" to
# $scratch/<label>-<load>, then "p50-us".
round() {
  round_label=$1
  round_load=$2
  shift 2
  eval "pid=\$${round_label}_pid"
  report="$scratch/wrk-$round_label-$round_load"
  before=$(cpu_ticks "$pid")
  # shellcheck disable=SC2086
  $wrk_pin wrk -t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d"${seconds}s" --latency "$@" >"$report"
  after=$(cpu_ticks "$pid")
  errors=$(wrk_non2xx "$report")
  [ -z "$errors" ] || echo "$round_label $round_load: $errors answers were not 2xx" >&2
  printf '%s %s %s %s\n' "$(wrk_rps "$report")" "$(wrk_p99_us "$report")" \
    "$(awk -v t=$((after - before)) -v hz="$clock_ticks" -v n="$(wrk_requests "$report")" \
       'BEGIN { print (n > 0) ? t / hz * 1e6 / n : 0 }')" "$(wrk_p50_us "$report")" >>"$scratch/$round_label-$round_load"
}

labels=now
[ -z "$rev" ] || labels="old now"

# rounds_of <load> <wrk argument before the url>... : $rounds rounds of a load,
# the servers taking turns (REV, now, now, REV, ...); the url is each
# server's base.
rounds_of() {
  load=$1
  shift
  i=0
  while [ "$i" -lt "$rounds" ]; do
    order=now
    if [ -n "$rev" ]; then
      if [ $((i % 4)) -eq 0 ]; then order="old now"; else order="now old"; fi
    fi
    for label in $order; do
      eval "base=\$${label}_base"
      case $load in
        health) round "$label" "$load" "$base/api/v1/health" ;;
        *) round "$label" "$load" "$@" "$base" ;;
      esac
    done
    [ -n "$rev" ] && i=$((i + 2)) || i=$((i + 1))
  done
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
  # Full also once the kept-event budget holds no more: the sessions then
  # keep what it allows, their oldest giving way to each new event.
  held_before=-1
  while :; do
    # shellcheck disable=SC2086
    $wrk_pin wrk -t"$WRK_THREADS" -c32 -d5s -s "$root/bench/ingest/event.lua" "$1" >/dev/null
    full=yes
    held=0
    for t in $(seq "$WRK_THREADS"); do
      id="f-$(((t * per_thread - 1) % ids))"
      kept=$(curl -s "$1/api/v1/sessions/$id" | python3 -c 'import json, sys; print(json.load(sys.stdin).get("event_count", 0))')
      [ "$kept" -ge "$full_session_events" ] || full=no
      held=$((held + kept))
    done
    [ "$full" = yes ] || [ "$held" -le "$held_before" ] && break
    held_before=$held
  done
  unset INGEST_PREFIX
}

if [ -n "$rev" ]; then
  baseline_build "$rev" http_bench_server
  start "$baseline_program" old "$rev_threads"
fi
start "$build/bench/http_bench_server" now "$server_threads"

[ -z "$server_pin" ] || echo "servers on cores $server_cpus, wrk on $wrk_cpus"
echo "server threads: ${rev:+$rev $rev_threads, }now $server_threads"
! has_load health || rounds_of health
! has_load event || rounds_of event -s "$root/bench/ingest/event.lua"
! has_load batch || rounds_of batch -s "$root/bench/ingest/batch.lua"
if has_load full; then
  for label in $labels; do
    eval "base=\$${label}_base"
    fill_full_sessions "$base"
  done
  export INGEST_PREFIX=f-
  rounds_of full -s "$root/bench/ingest/event.lua"
  unset INGEST_PREFIX
fi

# mean <file> <column>: the mean of a column of a round file.
mean() { awk -v c="$2" '{ s += $c; n += 1 } END { printf "%.6g", (n > 0) ? s / n : 0 }' "$1"; }

if [ -z "$rev" ]; then
  if [ "$loads" != "health event batch full" ]; then
    for load in $loads; do
      printf '%-6s %10.0f requests/s   p50 %8.0f us   p99 %8.0f us   CPU %6.1f us a request\n' "$load" \
        "$(mean "$scratch/now-$load" 1)" "$(mean "$scratch/now-$load" 4)" "$(mean "$scratch/now-$load" 2)" \
        "$(mean "$scratch/now-$load" 3)"
    done
    exit 0
  fi
  awk -v h="$(mean "$scratch/now-health" 1)" -v hp="$(mean "$scratch/now-health" 2)" -v hc="$(mean "$scratch/now-health" 3)" \
      -v e="$(mean "$scratch/now-event" 1)" -v ep="$(mean "$scratch/now-event" 2)" -v ec="$(mean "$scratch/now-event" 3)" \
      -v b="$(mean "$scratch/now-batch" 1)" -v bp="$(mean "$scratch/now-batch" 2)" -v bc="$(mean "$scratch/now-batch" 3)" \
      -v f="$(mean "$scratch/now-full" 1)" -v fp="$(mean "$scratch/now-full" 2)" -v fc="$(mean "$scratch/now-full" 3)" \
      -v s="$seconds" 'BEGIN {
    printf "'"$WRK_CONNECTIONS"' connections, %ss each, one server run\n", s
    printf "  GET  /api/v1/health        %10.0f requests/s   p99 %8.0f us   CPU %6.1f us a request\n", h, hp, hc
    printf "  POST /api/v1/ingest/event  %10.0f events/s     p99 %8.0f us   CPU %6.1f us an event\n", e, ep, ec
    printf "  POST /api/v1/ingest/batch  %10.0f events/s     p99 %8.0f us   CPU %6.1f us a batch of 50 (%0.f batches/s)\n", b * 50, bp, bc, b
    printf "  POST /api/v1/ingest/event  %10.0f events/s     p99 %8.0f us   CPU %6.1f us an event, on full sessions (1,000 kept events each)\n", f, fp, fc
    printf "single events/s / health requests/s = %.3f (target >= 0.30) %s\n", e / h, (e / h >= 0.30) ? "ok" : "MISSED"
    printf "single p99 / health p99             = %.2f (target <= 5) %s\n", ep / hp, (ep / hp <= 5) ? "ok" : "MISSED"
    printf "batch events/s / health requests/s  = %.3f (target >= 0.08) %s\n", b * 50 / h, (b * 50 / h >= 0.08) ? "ok" : "MISSED"
    printf "full-session events/s / empty-session events/s = %.2f (target >= 0.9) %s\n", f / e, (f / e >= 0.9) ? "ok" : "MISSED"
  }'
  echo "ingest status after the run: $(curl -s "$now_base/api/v1/ingest/status" 2>/dev/null || true)"
  exit 0
fi

printf '%s connections, %s rounds of %ss per load, %s and this tree running at once, in turns\n' \
  "$WRK_CONNECTIONS" "$rounds" "$seconds" "$rev"
printf '%-28s %11s %11s %7s %13s  %9s %9s %7s\n' "" "$rev" "now" "ratio" "round pairs" \
  "CPU $rev" "CPU now" "ratio"
# A round file's columns: requests/s, p99 us, CPU us a request, p50 us;
# pasted side by side, REV's are $1-$4 and this tree's $5-$8.
# line <load> <title> <factor>: a load's mean figures (times factor: events
# a batch), their ratio, the range of the ratios of adjacent rounds (REV's
# round and this tree's beside it), and CPU per request in microseconds.
line() {
  has_load "$1" || return 0
  paste -d' ' "$scratch/old-$1" "$scratch/now-$1" | awk -v title="$2" -v k="$3" '
    { or += $1; nr += $5; oc += $3; nc += $7; n += 1
      r = $5 / $1; if (n == 1 || r < lo) lo = r; if (n == 1 || r > hi) hi = r }
    END { printf "%-28s %11.0f %11.0f %6.2fx %6.2f-%-6.2f  %9.1f %9.1f %6.2fx\n",
          title, or / n * k, nr / n * k, nr / or, lo, hi, oc / n, nc / n, nc / oc }'
}
# latency <load> <title> <column>: a percentile's mean over the rounds in
# microseconds, this tree's over REV's, and the range of adjacent rounds.
latency() {
  has_load "$1" || return 0
  paste -d' ' "$scratch/old-$1" "$scratch/now-$1" | awk -v title="$2" -v c="$3" '
    { o += $c; w += $(c + 4); n += 1
      r = $(c + 4) / $c; if (n == 1 || r < lo) lo = r; if (n == 1 || r > hi) hi = r }
    END { printf "%-28s %11.0f %11.0f %6.2fx %6.2f-%-6.2f\n", title, o / n, w / n, w / o, lo, hi }'
}
line health "GET  /api/v1/health  req/s" 1
line event "POST ingest/event  events/s" 1
line batch "POST ingest/batch  events/s" 50
line full "POST event, full   events/s" 1
latency event "POST ingest/event  p50 us" 4
latency event "POST ingest/event  p99 us" 2
latency batch "POST ingest/batch  p50 us" 4
latency batch "POST ingest/batch  p99 us" 2
latency full "POST event, full   p50 us" 4
latency full "POST event, full   p99 us" 2
if has_load event && has_load full; then
  awk -v oe="$(mean "$scratch/old-event" 1)" -v e="$(mean "$scratch/now-event" 1)" \
      -v of="$(mean "$scratch/old-full" 1)" -v f="$(mean "$scratch/now-full" 1)" 'BEGIN {
    printf "%-28s %11.2f %11.2f\n", "full / filling from empty", of / oe, f / e
    printf "full-session events/s / empty-session events/s now = %.2f (target >= 0.9) %s\n", f / e, (f / e >= 0.9) ? "ok" : "MISSED"
  }'
fi
if has_load full; then
  awk -v op="$(mean "$scratch/old-full" 2)" -v p="$(mean "$scratch/now-full" 2)" -v rev="$rev" 'BEGIN {
    printf "full-session p99 now / %s = %.2f (target <= 1.3 against 1377fc1) %s\n",
      rev, p / op, (p / op <= 1.3) ? "ok" : "MISSED"
  }'
fi
echo "CPU: microseconds of the server process (user and system) a request; a batch is one request of 50 events"
echo "ingest status of $rev after the runs: $(curl -s "$old_base/api/v1/ingest/status" 2>/dev/null || true)"
echo "ingest status of this tree after the runs: $(curl -s "$now_base/api/v1/ingest/status" 2>/dev/null || true)"
