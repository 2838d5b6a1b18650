#!/bin/sh
# Builds the harness benchmark (Release) and runs it.
# Usage: bench/harness.sh [turns...]     BUILD_DIR overrides the build folder.
set -eu
. "$(dirname "$0")/lib.sh"
build=${BUILD_DIR:-"$root/build"}
build_bench_targets "$build" harness_bench
exec "$build/bench/harness_bench" "$@"
