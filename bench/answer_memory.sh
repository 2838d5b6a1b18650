#!/bin/sh
# Memory held in answers that clients do not read: the server over 10,000
# small sessions (their list is a large answer), its resident set idle, then
# with CONNECTIONS (default 10) HTTP/2 connections whose streams start with a
# window of zero, each asking STREAMS (default 100) times for the list, and
# the ratio. Target: held below twice the idle figure plus one largest
# answer, GET /api/v1/health answered meanwhile.
# Usage: bench/answer_memory.sh [connections [streams]]
#        bench/answer_memory.sh REV [connections [streams]]   baseline mode: REV
#          (any git revision) is built in a temporary worktree and measured
#          after this build, side by side. Mind its memory: without a budget
#          it holds connections x streams lists (10 x 100 x 6 MB = 6 GB).
# BUILD_DIR overrides the build folder.
set -eu
. "$(dirname "$0")/lib.sh"
build=${BUILD_DIR:-"$root/build"}
. "$root/bench/baseline.sh"
rev=$(baseline_arg "$@")
[ -z "$rev" ] || shift
build_bench_targets "$build" answer_memory_server
program="$build/bench/answer_memory_server"
if [ -z "$rev" ]; then
  exec python3 "$root/bench/answer_memory.py" "${1:-10}" "${2:-100}" "$program"
fi
trap baseline_cleanup EXIT INT TERM
baseline_build "$rev" answer_memory_server
python3 "$root/bench/answer_memory.py" "${1:-10}" "${2:-100}" "$program" "$baseline_program"
