#!/bin/sh
# Builds the harness benchmark (Release) and runs it.
# Usage: bench/harness.sh [turns...]     BUILD_DIR overrides the build folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$root/build"}
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target harness_bench -j4
exec "$build/bench/harness_bench" "$@"
