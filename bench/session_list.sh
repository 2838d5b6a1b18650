#!/bin/sh
# The session list over 100,000 sessions (or the count given): resident set
# after the load and after 12 list builds on four threads (target: at most
# 1.5 times), and the median time of a cold call beside a plain walk of the
# fields the rows show (target: at most 2 times), for the text the route
# serves and, beside it, for the list as one Json value.
# Usage: bench/session_list.sh [sessions]     BUILD_DIR overrides the build folder.
set -eu
. "$(dirname "$0")/lib.sh"
build=${BUILD_DIR:-"$root/build"}
build_bench_targets "$build" session_list_bench
exec "$build/bench/session_list_bench" "$@"
