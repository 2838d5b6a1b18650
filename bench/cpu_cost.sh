#!/bin/sh
# What the server's work costs in CPU through `_morva_sdk.serve()`, beside a
# baseline revision in alternating rounds (bench/cpu_cost.py, whose header
# says what each scenario does); each server pinned to CPUs 0 and 1 from its
# start, its clients on CPUs 2-7:
#   batch-cpu-16, batch-cpu-100 (batch-cpu: both; batch-cpu-4 when named)
#                 16 or 100 posters of 2 MB batches of 6,000 events for
#                 MORVA_BENCH_SECONDS (default 20) beside fresh posts, health
#                 and list reads every 0.25 s: server CPU-s a batch (target:
#                 at most x1.05 the baseline's), fresh post p99 within 0.5 s
#                 (1.5 s at 100), every probe 200, Ctrl+C exits 0, every
#                 batch whole and saved;
#   audit-cpu     a 475 MB /audit read by 8 curls at once over HTTP/1.1, then
#                 8 over HTTP/2: server CPU-s a protocol (target: at most
#                 x1.05 the baseline's), every read 200 and whole.
# Usage: bench/cpu_cost.sh [NAME ...] [--baseline REV]
#   (batch-cpu-16, batch-cpu-100 and audit-cpu when none named)
#   MORVA_BENCH_ROUNDS rounds a side (default 2 for batch-cpu, 3 for
#   audit-cpu); needs CPUs 0-7. MORVA_PYTHON and MORVA_BASELINE_PYTHON as for
#   bench/findings.sh.
set -eu
. "$(dirname "$0")/named_scenarios.sh"
require_tools "curl, util-linux" curl taskset
run_named_scenarios cpu_cost.py "$@"
