#!/bin/sh
# Builds the analysis benchmark (Release) and runs it.
# Usage: bench/analysis.sh     BUILD_DIR overrides the build folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$root/build"}
# The benchmark programs are built only when asked for.
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVA_BUILD_BENCH=ON >/dev/null
else
  cmake -S "$root" -B "$build" -DMORVA_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target analysis_bench -j3
exec "$build/bench/analysis_bench" "$@"
