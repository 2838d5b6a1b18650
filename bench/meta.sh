#!/bin/sh
# Store-lock hold per call of the three self-improvement listings over 1,000
# and 10,000 sessions, and the ratio between the two (target <= 12).
# Usage: bench/meta.sh [sessions...]     BUILD_DIR overrides the build folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$root/build"}
# The benchmark programs are built only when asked for.
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVA_BUILD_BENCH=ON >/dev/null
else
  cmake -S "$root" -B "$build" -DMORVA_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target meta_bench -j3 >/dev/null
exec "$build/bench/meta_bench" "$@"
