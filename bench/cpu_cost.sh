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
#                 x1.05 the baseline's), every read 200 and whole;
# lanes (the four below, run only when named):
#   shared-6      6 posters of 2 MB batches all writing the same 20 sessions:
#                 batches/s (target: at least x0.95 the baseline's), CPU-s a
#                 batch (at most x1.05), every probe 200, Ctrl+C exits 0,
#                 every session the same whole number of batches, none
#                 acknowledged lost;
#   mid-batch     8 posters beside a batch of 129 events, then one of 200,
#                 every 0.2 s: each size's p50 within 0.2 s and p90 within
#                 0.4 s, every one 200 of its events (the baseline's figures
#                 printed, not judged), Ctrl+C exits 0, every batch whole and
#                 saved;
#   ctrl-c-shared 12 posters into the same 20 sessions, Ctrl+C after
#                 MORVA_BENCH_CTRL_C_SECONDS (default 3) while they post:
#                 every exit 0 within 10 s, median exit seconds at most x1.2
#                 the baseline's, every session the same whole number of
#                 batches, none acknowledged lost;
#   peak-16       batch-cpu-16's load: the server's peak resident set over
#                 the phase (target: median at most x1.20 the baseline's),
#                 Ctrl+C exits 0, every batch whole and saved.
# Usage: bench/cpu_cost.sh [NAME ...] [--baseline REV]
#   (batch-cpu-16, batch-cpu-100 and audit-cpu when none named)
#   MORVA_BENCH_ROUNDS rounds a side (default 2 for batch-cpu, mid-batch and
#   peak-16, 3 for audit-cpu and shared-6, 20 runs for ctrl-c-shared); needs
#   CPUs 0-7. MORVA_PYTHON and MORVA_BASELINE_PYTHON as for
#   bench/findings.sh.
set -eu
. "$(dirname "$0")/named_scenarios.sh"
require_tools "curl, util-linux" curl taskset
run_named_scenarios cpu_cost.py "$@"
