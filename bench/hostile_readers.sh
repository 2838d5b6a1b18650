#!/bin/sh
# Readers that hold answers open and reads larger than the answer budgets,
# through `_morva_sdk.serve()` (bench/hostile_readers.py, whose header says
# what each scenario does): stalled HTTP/2 windows and HTTP/1.1 readers that
# read nothing (h2-window-readers, h2-window-large, h1-unread-readers), slow
# readers of new large sessions, deleted ones and analyses (slow-readers-h1,
# slow-readers-h2, slow-readers-deleted, slow-readers-analysis), unread
# readers of a changing list of 100,000 sessions (list-readers-changing), and
# on an idle server the analysis of long prompts and the analytics of 25,000
# long-id sessions over both protocols (large-analysis-260k,
# large-analysis-1.9m, large-analytics; large-reads-idle for the three), and
# with a baseline, the time to read a 475 MB /audit and a 10,000-session list
# side by side with it (read-times).
# Each scenario prints one judgement line ("pass" or "FAIL" and the failed
# checks); targets: not killed past MORVA_BENCH_KILL_MIB (default 4096) MiB,
# peak under 1.5 GiB above idle (512 MiB above the filled store for the
# list), a fresh 1 kB and 200 kB post every second answered 200 within 1 s,
# every acknowledged event found by a second start after Ctrl+C; the large
# reads answered 200, the same bytes on both protocols and as the baseline;
# the read times within x1.25 of the baseline's.
# Usage: bench/hostile_readers.sh [--only NAME,...] [--baseline REV]
#   NAME: a scenario above or a group (stalled, slow, list, large-reads-idle).
#   --baseline REV: the large reads are compared with the answers of REV's
#     module (built once into build/baseline/, bench/baseline.sh), e.g.
#     --baseline 1377fc1; MORVA_BASELINE_PYTHON names such an interpreter
#     instead.
#   MORVA_PYTHON names an interpreter whose `_morva_sdk` is measured instead
#   of this tree's (built with `make wheel` into build/venv otherwise). The
#   clients run in build/venv (h2, httpx: requirements-test.txt).
set -eu
. "$(dirname "$0")/lib.sh"
. "$root/bench/baseline.sh"
only=""
rev=""
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only=$2; shift 2 ;;
    --baseline) rev=$2; shift 2 ;;
    *) echo "usage: $0 [--only NAME,...] [--baseline REV]" >&2; exit 2 ;;
  esac
done
make --no-print-directory -C "$root" venv JOBS="${BENCH_JOBS:-4}" >/dev/null
served_modules "$rev"
exec "$root/build/venv/bin/python" "$root/bench/hostile_readers.py" "$MORVA_PYTHON" --only "$only" \
  --baseline-python "${MORVA_BASELINE_PYTHON:-}"
