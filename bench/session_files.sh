#!/bin/sh
# A stop right after a start over 10,000 saved sessions (or the count given):
# the save pass after the load beside a pass after every session changed,
# both in one run on one folder (target: the first at most 0.1 times the
# second, and no file rewritten by it).
# Usage: bench/session_files.sh [sessions]     BUILD_DIR overrides the build folder.
set -eu
. "$(dirname "$0")/lib.sh"
build=${BUILD_DIR:-"$root/build"}
build_bench_targets "$build" session_files_bench
exec "$build/bench/session_files_bench" "$@"
