#!/bin/sh
# Time per call of the three self-improvement listings (each session's row read
# under its own lock, the answer built after) over 1,000 and 10,000
# sessions, and the ratio between the two (target <= 12). Each
# timed call starts with the caches evicted (a buffer twice the last-level
# cache written first), for both sizes: a server's store is not cache-resident
# between requests, and 43 MB of sessions would otherwise be read from cache
# where 430 MB are read from memory. Back-to-back ("warm") figures are printed
# beside them for information.
# Usage: bench/meta.sh [sessions...]     BUILD_DIR overrides the build folder.
set -eu
. "$(dirname "$0")/lib.sh"
build=${BUILD_DIR:-"$root/build"}
build_bench_targets "$build" meta_bench
exec "$build/bench/meta_bench" "$@"
