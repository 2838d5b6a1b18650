#!/bin/sh
# Store-lock hold per call of the three self-improvement listings over 1,000
# and 10,000 sessions, and the ratio between the two (target <= 12).
# Usage: bench/meta.sh [sessions...]     BUILD_DIR overrides the build folder.
set -eu
. "$(dirname "$0")/lib.sh"
build=${BUILD_DIR:-"$root/build"}
build_bench_targets "$build" meta_bench
exec "$build/bench/meta_bench" "$@"
