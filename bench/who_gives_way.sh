#!/bin/sh
# Who gives way when the room runs out, through `_morva_sdk.serve()`
# (bench/who_gives_way.py, whose header says what each scenario does):
#   honest-readers     a 114 MB /audit read at 3 MB/s over HTTP/1.1 and
#                      HTTP/2; 5 s later 300 HTTP/1.1 clients that read
#                      nothing and 2 HTTP/2 connections of 100 window-1
#                      streams ask for it: both readers finish, identical to a
#                      fast read;
#   slow-reader        the same /audit read at 1.5 MB/s on an idle server,
#                      over HTTP/1.1 then HTTP/2: finishes, identical;
#   late-readers-bursts, late-readers-non-readers (late-readers: both)
#                      the 30 MB /audit: two curls at 300k, 4 s later 80
#                      clients that read 8 MB once just past 2.5 s (or
#                      nothing) and ask again when ended, five more curls 20 s
#                      apart: every curl, early and late, whole and identical;
#   list-non-readers   100,000 sessions, 60 HTTP/1.1 list readers that read
#                      nothing, a session created after each; a fresh client's
#                      list, analytics tokens, a session's detail and
#                      analytics health 200 within 2 s; peak under 512 MiB
#                      above the filled store;
#   list-takers        100,000 sessions, five HTTP/2 clients (window 65,535)
#                      taking the list at 68 kB/s, a session created before
#                      each; a fresh client's list, analytics tokens and health
#                      200 within 2 s; peak under 512 MiB above the filled
#                      store; every taker still taking;
#   unread-analysis-findings, unread-analysis-prompts (unread-analysis: both)
#                      one client holding an unread /analysis of findings
#                      quoting 300 kB paths, or of 50 prompts of 260 kB, 400
#                      other sessions: a fresh client's list, analytics tokens,
#                      that session's detail and /analysis, another session's
#                      /analysis 200 within 2 s;
#   detail-taker       one session of 45 findings posts quoting 1.9 MB paths
#                      (a 127 MB detail) and 400 others; one HTTP/2 client
#                      (window 65,535) takes that detail at 68 kB/s: for 30 s
#                      fresh reads of another session's detail and /analysis,
#                      the list and analytics tokens 200 within 2 s; peak
#                      under 1.5 GiB above the filled store;
#   detail-readers     the same session: 20 fast readers of its detail at
#                      once all 200, whole and identical (detail: both).
# Each prints one judgement line: not killed past MORVA_BENCH_KILL_MIB
# (default 4096) MiB, peak under 1.5 GiB above idle (unless said otherwise),
# a fresh 1 kB post every 0.5 s answered 200 within 1 s (the slowest printed),
# Ctrl+C exits 0 and a second start holds every acknowledged event.
# Usage: bench/who_gives_way.sh [NAME ...] [--baseline REV]   (all when none named)
#   --baseline REV: every scenario named runs again on REV's module (built
#     once into build/baseline/, bench/baseline.sh), its line NAME@baseline;
#     MORVA_BASELINE_PYTHON names such an interpreter instead.
#   MORVA_PYTHON names an interpreter whose `_morva_sdk` is measured instead
#   of this tree's (built with `make wheel` into build/venv otherwise).
set -eu
. "$(dirname "$0")/named_scenarios.sh"
run_named_scenarios who_gives_way.py "$@"
