#!/bin/sh
# Clients looping GET on the answers that grow with a session (audit trail,
# replay, analysis) of large events, through `_morva_sdk.serve()`: reads
# answered, the peak resident set above the filled server's and what stays
# once they stop (bench/answer_readers.py). Target: every read answered 200,
# peak under 1.5 GiB above the filled server.
# Usage: bench/answer_readers.sh [seconds]
#   MORVA_PYTHON names an interpreter whose `_morva_sdk` is measured instead
#   of this tree's (built with `make wheel` into build/venv otherwise).
set -eu
. "$(dirname "$0")/lib.sh"
require_tools "apt-get install python3" python3
if [ -z "${MORVA_PYTHON:-}" ]; then
  make --no-print-directory -C "$root" wheel JOBS="${BENCH_JOBS:-4}" >/dev/null
  MORVA_PYTHON="$root/build/venv/bin/python"
fi
exec python3 "$root/bench/answer_readers.py" "$MORVA_PYTHON" "$@"
