#!/bin/sh
# Memory of a full store: 1,000 events of the realistic session stream (300-byte responses) to
# each of 1,000 session ids, in process through the route table; prints the
# kept events the ingest status counts and the resident set, then the same
# again for 1,000 more events each (the caps should hold memory level).
# Targets: 1,000,000 kept events, resident set under 1.25 GiB, the second
# thousand adding at most 10%.
# Usage: bench/ingest_memory.sh [ids] [events_per_id] [threads] [event|batch]
#   "batch" sends the same events 50 a batch (bench/ingest.sh's batch load):
#   the road that keeps the most outputs and findings.
#   BUILD_DIR overrides the build folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$root/build"}
# The benchmark programs are built only when asked for.
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVA_BUILD_BENCH=ON >/dev/null
else
  cmake -S "$root" -B "$build" -DMORVA_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target ingest_memory -j4 >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM
python3 "$root/bench/ingest/templates.py" "$root" "$scratch/templates"
HOME="$scratch" USERPROFILE= NO_COLOR=1 "$build/bench/ingest_memory" "$scratch/templates" "${1:-1000}" "${2:-1000}" "${3:-4}" "${4:-event}" \
  | grep -v "Auto-created session"
