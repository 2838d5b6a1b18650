#!/bin/sh
# What a session costs through `_morva_sdk.serve()`, beside a baseline
# revision in alternating rounds (bench/session_cost.py, whose header says
# what it measures): the resident set of fresh one-event sessions posted over
# one keep-alive connection, and the resident set and time of a start on
# saved sessions. Every server runs on SERVER_CPUS (default 0-2), one at a
# time. Target: now / baseline at most 1.0 beyond noise.
# Usage: bench/session_cost.sh [fresh|loaded ...] [--baseline REV]
#   ROUNDS (pairs of rounds, default 2), SESSIONS (fresh, default 30,000) and
#   SAVED (loaded, default 100,000) in the environment; MORVA_PYTHON and
#   MORVA_BASELINE_PYTHON as for bench/findings.sh.
set -eu
. "$(dirname "$0")/named_scenarios.sh"
run_named_scenarios session_cost.py "$@"
