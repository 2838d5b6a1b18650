#!/bin/sh
# Builds the harness benchmark (Release) and runs it.
# Usage: bench/harness.sh [turns...]
#        bench/harness.sh REV [turns...]   baseline mode: REV (any git revision)
#          is built in a temporary worktree and both programs run side by side,
#          alternating per turn count, ROUNDS times (default 3); prints the
#          median figures, their ratio and whether the pass and detection
#          counts agree.
# BUILD_DIR overrides the build folder.
set -eu
. "$(dirname "$0")/lib.sh"
build=${BUILD_DIR:-"$root/build"}
. "$root/bench/baseline.sh"
rev=$(baseline_arg "$@")
[ -z "$rev" ] || shift
build_bench_targets "$build" harness_bench
[ -n "$rev" ] || exec "$build/bench/harness_bench" "$@"

trap baseline_cleanup EXIT INT TERM
baseline_build "$rev" harness_bench
[ $# -gt 0 ] || set -- 10 100 1000 10000
scratch=$(mktemp -d)
# Rounds alternate the two programs so that the machine's load falls on both
# alike; each figure is the median of its rounds.
rounds=${ROUNDS:-3}
round=0
while [ "$round" -lt "$rounds" ]; do
  for turns in "$@"; do
    "$baseline_program" "$turns" | awk 'NR > 1 && NF == 6' >>"$scratch/old"
    "$build/bench/harness_bench" "$turns" | awk 'NR > 1 && NF == 6' >>"$scratch/new"
  done
  round=$((round + 1))
done
echo "harness run per mock turn: $rev against this tree, side by side, median of $rounds alternating rounds"
# Lines: preset turns repeats passes detections us_per_turn.
awk -v rev="$rev" '
  function median(list,    n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
    return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  NR == FNR { key = $1 " " $2; old[key] = old[key] " " $6
              if (!(key in oldcount)) oldcount[key] = $4 " " $5
              else if (oldcount[key] != $4 " " $5) oldcount[key] = "varies"
              next }
  { key = $1 " " $2
    if (!(key in now)) order[++keys] = key
    now[key] = now[key] " " $6
    if (!(key in newcount)) newcount[key] = $4 " " $5
    else if (newcount[key] != $4 " " $5) newcount[key] = "varies" }
  END {
    printf "%-12s %8s %14s %14s %8s %s\n", "preset", "turns", rev " us", "now us", "ratio", "counts"
    for (k = 1; k <= keys; k++) {
      key = order[k]
      split(key, part, " ")
      o = median(old[key]); n = median(now[key]); med[key] = n
      same = (oldcount[key] == newcount[key]) ? "same" : "DIFFER (" oldcount[key] " / " newcount[key] ")"
      printf "%-12s %8s %14.2f %14.2f %7.1fx %s\n", part[1], part[2], o, n, o / n, same
    }
    split("solo claude-code", presets, " ")
    for (i = 1; i <= 2; i++) {
      p = presets[i]
      if ((p " 1000") in med && (p " 10000") in med)
        printf "%-12s 10000/1000 per-turn ratio now: %.2f (target <= 1.5)\n", p, med[p " 10000"] / med[p " 1000"]
    }
  }' "$scratch/old" "$scratch/new"
rm -rf "$scratch"
