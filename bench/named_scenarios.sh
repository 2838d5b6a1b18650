#!/bin/sh
# Shared by the bench scripts whose scenarios are named on their command
# line (bench/findings.sh, bench/who_gives_way.sh); sourced after `set -eu`.
# run_named_scenarios <program.py> <argument>...: the arguments are scenario
# or group names and `--baseline REV`; builds this tree's module (unless
# MORVA_PYTHON names an interpreter whose `_morva_sdk` is measured instead)
# and REV's (bench/baseline.sh), then runs the program in build/venv, whose
# clients need h2 and httpx (requirements-test.txt).
. "$(dirname "$0")/lib.sh"
. "$root/bench/baseline.sh"

run_named_scenarios() {
  program=$1
  shift
  names=""
  rev=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --baseline) rev=$2; shift 2 ;;
      -*) echo "usage: $0 [NAME ...] [--baseline REV]" >&2; exit 2 ;;
      *) names="$names $1"; shift ;;
    esac
  done
  make --no-print-directory -C "$root" venv JOBS="${BENCH_JOBS:-4}" >/dev/null
  served_modules "$rev"
  # shellcheck disable=SC2086 # one word a name
  exec "$root/build/venv/bin/python" "$root/bench/$program" "$MORVA_PYTHON" $names \
    --baseline-python "${MORVA_BASELINE_PYTHON:-}"
}
