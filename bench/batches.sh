#!/bin/sh
# Batches beside everyone else, through `_morva_sdk.serve()` (bench/batches.py,
# whose header says what each scenario does):
#   abandoned-batches       twelve clients post 2 MB batches and leave at once
#                           for 6 s; fresh posts and health within 2 s; Ctrl+C
#                           30 s in exits 0 within 10 s; whole batches saved;
#   abandoned-batches-x20   the same twenty times, judged on the exits;
#   delete-beside-autosave  DELETE within 1 s beside the autosave of 100,000
#                           changing sessions.
# Usage: bench/batches.sh [NAME ...] [--baseline REV]   (all when none named)
#   MORVA_PYTHON names an interpreter whose `_morva_sdk` is measured instead
#   of this tree's (built with `make wheel` into build/venv otherwise).
set -eu
. "$(dirname "$0")/named_scenarios.sh"
run_named_scenarios batches.py "$@"
