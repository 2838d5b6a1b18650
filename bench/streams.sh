#!/bin/sh
# Live-stream delivery: builds the stream fixture (Release), opens 100
# subscribers (Server-Sent Events, then WebSocket) from 4 client processes and
# publishes paced at 250, 1,000 and 4,000 events/s, then unpaced. Per step:
# published and delivered events/s, delivered / (published x 100), skipped;
# wrk on GET /api/v1/health during the 1,000 step beside its idle figure.
# Then one event delivered to 100 SSE subscribers in process
# (bench/stream_fanout_bench.cpp), for a small and a large event: with REV,
# that revision's figure beside this tree's and their ratio (target: no
# slower than REV), the two run in turns (REV, now, now, REV). A delivery
# check that misses is reported and the comparison still printed; the exit
# status is then 1.
# Usage: bench/streams.sh [seconds per step]   (BUILD_DIR overrides the build folder)
#        bench/streams.sh REV [seconds per step]   baseline mode for the fan-out
#          line: REV is built in a temporary worktree (bench/baseline.sh).
set -eu
. "$(dirname "$0")/lib.sh"
. "$root/bench/baseline.sh"
rev=$(baseline_arg "$@")
[ -z "$rev" ] || shift
build=${BUILD_DIR:-"$root/build/main"}
require_tools "apt-get install wrk" wrk
build_targets "$build" stream_fixture_server
# The delivery checks depend on the machine's load: one that misses is
# reported (streams.py prints it), and the fan-out comparison still runs;
# the status says so at the end.
checks=0
python3 "$root/bench/streams.py" "$build/packages/morva-server/stream_fixture_server" "${1:-5}" || checks=$?
report_checks() {
  [ "$checks" -eq 0 ] || echo "live-stream delivery: a check was MISSED (above); the fan-out figures stand apart" >&2
  return "$checks"
}

build_bench_targets "$build" stream_fanout_bench
fanout_seconds=${1:-5}
if [ -z "$rev" ]; then
  "$build/bench/stream_fanout_bench" 100 "$fanout_seconds"
  report_checks
  exit
fi
trap baseline_cleanup EXIT
baseline_build "$rev" stream_fanout_bench
# REV, now, now, REV: a change of the machine's load in between falls on both
# alike; each figure is the mean of its two runs.
half=$(( (fanout_seconds + 1) / 2 ))
old=$("$baseline_program" 100 "$half")
now=$("$build/bench/stream_fanout_bench" 100 "$half")
now2=$("$build/bench/stream_fanout_bench" 100 "$half")
old2=$("$baseline_program" 100 "$half")
printf '%s\n%s\n' "$old" "$old2" | sed "s/^/$rev: /"
printf '%s\n%s\n' "$now" "$now2" | sed "s/^/now: /"
# The ratio of events/s, line by line: above 1 is faster than REV.
printf '%s\n%s\n%s\n%s\n' "$old" "$old2" "$now" "$now2" | awk '
  { for (i = 1; i <= NF; ++i) if ($i == "events/s") rate[NR] = $(i - 1) }
  END { n = NR / 4
        for (k = 1; k <= n; ++k) {
          o = rate[k] + rate[k + n]; w = rate[k + 2 * n] + rate[k + 3 * n]
          printf "fan-out ratio now / baseline, shape %d: %.2fx %s\n", k, w / o, (w >= 0.95 * o ? "met" : "MISSED") } }'
report_checks
