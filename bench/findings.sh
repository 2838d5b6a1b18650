#!/bin/sh
# Sessions whose findings quote long paths, through `_morva_sdk.serve()`
# (bench/findings.py, whose header says what each scenario does). Every post
# is a batch of one PreToolUse element whose tool_input.file_path names no
# file; the scenarios:
#   findings-sessions    4 sessions x 45 posts of a 1.9 MB path, no reader;
#   findings-analysis    one session of 45 such posts, then its /analysis over
#                        HTTP/1.1 and HTTP/2 (200, whole, the same bytes);
#   findings-readers-h1  45 posts of a 300 kB path, 16 HTTP/1.1 readers of the
#                        /analysis that read nothing;
#   findings-readers-h2  the same with 16 HTTP/2 streams of window 1 on one
#                        connection;
#   findings-readers-1m  45 posts of a 1 MB path, 4 such HTTP/1.1 readers;
#   findings-readers     the three above;
#   findings-clients     8 clients at once, 45 posts of a 1 MB path each into
#                        a session of its own;
#   findings-batch-readers  one batch of 1,000 Read elements naming missing
#                        40-byte paths (a 39 MB answer) read at 2, 5, 20 MB/s
#                        (HTTP/1.1) and 5 MB/s (HTTP/2): whole, valid, the
#                        bytes of a fast read's (and with --baseline, of
#                        this tree's);
#   findings-batch-unread  the same batch, its client reading nothing until
#                        the head of its answer came: the batch is stored
#                        whole by then, and the answer read out after is whole;
#   findings-batch-unread-10  the same with ten such posters at once;
#   findings-batch       the three above.
# Each prints one judgement line: not killed past MORVA_BENCH_KILL_MIB
# (default 4096) MiB, peak under 1.5 GiB above idle, every findings post 200,
# a fresh 1 kB post every 0.5 s answered 200 within 1 s (the slowest printed),
# Ctrl+C exits 0 and a second start holds every acknowledged event.
# Usage: bench/findings.sh [NAME ...] [--baseline REV]   (all when none named)
#   --baseline REV: every scenario named runs again on REV's module (built
#     once into build/baseline/, bench/baseline.sh), its line NAME@baseline;
#     MORVA_BASELINE_PYTHON names such an interpreter instead.
#   MORVA_PYTHON names an interpreter whose `_morva_sdk` is measured instead
#   of this tree's (built with `make wheel` into build/venv otherwise).
set -eu
. "$(dirname "$0")/named_scenarios.sh"
run_named_scenarios findings.py "$@"
