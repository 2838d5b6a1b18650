#!/bin/sh
# Live-stream delivery: builds the stream fixture (Release), opens 100
# subscribers (Server-Sent Events, then WebSocket) from 4 client processes and
# publishes paced at 250, 1,000 and 4,000 events/s, then unpaced. Per step:
# published and delivered events/s, delivered / (published x 100), skipped;
# wrk on GET /api/v1/health during the 1,000 step beside its idle figure.
# Then one event delivered to 100 SSE subscribers in process
# (bench/stream_fanout_bench.cpp), for a small and a large event: with REV,
# that revision's figure beside this tree's and their ratio (target: no
# slower than REV).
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
python3 "$root/bench/streams.py" "$build/packages/morva-server/stream_fixture_server" "${1:-5}"

build_bench_targets "$build" stream_fanout_bench
fanout_seconds=${1:-5}
if [ -z "$rev" ]; then
  "$build/bench/stream_fanout_bench" 100 "$fanout_seconds"
  exit 0
fi
trap baseline_cleanup EXIT
baseline_build "$rev" stream_fanout_bench
old=$("$baseline_program" 100 "$fanout_seconds")
now=$("$build/bench/stream_fanout_bench" 100 "$fanout_seconds")
printf '%s\n' "$old" | sed "s/^/$rev: /"
printf '%s\n' "$now" | sed "s/^/now: /"
# The ratio of events/s, line by line: above 1 is faster than REV.
printf '%s\n%s\n' "$old" "$now" | awk '{ for (i = 1; i <= NF; ++i) if ($i == "events/s") rate[NR] = $(i - 1) }
  END { n = NR / 2; for (k = 1; k <= n; ++k) printf "fan-out ratio now / baseline, shape %d: %.2fx %s\n", k,
        rate[k + n] / rate[k], (rate[k + n] >= 0.95 * rate[k] ? "met" : "MISSED") }'
