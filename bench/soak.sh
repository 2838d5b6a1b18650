#!/bin/sh
# The soak run: the Release server on 127.0.0.1 with a fresh HOME (USERPROFILE
# unset), under mixed load from one Python process for SOAK_SECONDS (default
# 600) after a warm-up that fills every session's event ring; samples of RSS
# and open descriptors go to build/soak/samples.csv. Not part of CI.
# Prints each check and the ratios of this run; exits 1 when a check fails.
# Usage: bench/soak.sh          SOAK_SECONDS=120 bench/soak.sh for a short run
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# The module (Release) into build/venv, with the test clients httpx and websockets.
make --no-print-directory wheel >/dev/null
exec env -u USERPROFILE build/venv/bin/python -u bench/soak.py --seconds "${SOAK_SECONDS:-600}" --out build/soak
