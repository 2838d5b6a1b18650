#!/bin/sh
# Builds the harness benchmark (Release) and runs it.
# Usage: bench/harness.sh [turns...]
#        bench/harness.sh REV [turns...]   baseline mode: REV (any git revision)
#          is built in a temporary worktree and both programs run side by side,
#          alternating per turn count; prints both figures, their ratio and
#          whether the pass and detection counts agree.
# BUILD_DIR overrides the build folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$root/build"}
. "$root/bench/baseline.sh"
rev=""
case "${1:-}" in
  "" | *[!0-9]*) [ $# -gt 0 ] && { rev=$1; shift; } ;;
esac
# The benchmark programs are built only when asked for.
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVA_BUILD_BENCH=ON >/dev/null
else
  cmake -S "$root" -B "$build" -DMORVA_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target harness_bench -j4 >/dev/null
[ -n "$rev" ] || exec "$build/bench/harness_bench" "$@"

trap baseline_cleanup EXIT INT TERM
baseline_build "$rev" harness_bench
[ $# -gt 0 ] || set -- 10 100 1000 10000
scratch=$(mktemp -d)
for turns in "$@"; do
  "$baseline_program" "$turns" | awk 'NR > 1 && NF == 6' >>"$scratch/old"
  "$build/bench/harness_bench" "$turns" | awk 'NR > 1 && NF == 6' >>"$scratch/new"
done
echo "harness run per mock turn: $rev against this tree, side by side in one run"
# Lines: preset turns repeats passes detections us_per_turn.
awk -v rev="$rev" '
  NR == FNR { old[$1 " " $2] = $6; oldcount[$1 " " $2] = $4 " " $5; next }
  FNR == 1 { printf "%-12s %8s %14s %14s %8s %s\n", "preset", "turns", rev " us", "now us", "ratio", "counts" }
  { key = $1 " " $2
    same = (oldcount[key] == $4 " " $5) ? "same" : "DIFFER (" oldcount[key] " / " $4 " " $5 ")"
    printf "%-12s %8s %14.2f %14.2f %7.1fx %s\n", $1, $2, old[key], $6, old[key] / $6, same
    now[key] = $6 }
  END {
    split("solo claude-code", presets, " ")
    for (i = 1; i <= 2; i++) {
      p = presets[i]
      if ((p " 1000") in now && (p " 10000") in now)
        printf "%-12s 10000/1000 per-turn ratio now: %.2f (target <= 1.5)\n", p, now[p " 10000"] / now[p " 1000"]
    }
  }' "$scratch/old" "$scratch/new"
rm -rf "$scratch"
