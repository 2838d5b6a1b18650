#!/bin/sh
# The one bound on the memory clients can make the server hold, through
# `_morva_sdk.serve()` itself: its resident set idle, after 256 MiB of events
# whose `tool_input` is `[[],[],...]` (1.9 MB each, over 32 sessions), after
# deleting those sessions, the same for 256 MiB of long string texts posted
# by batch and of long prompts, and the peak the shutdown save adds over 60
# sessions of 2 MB; then, each in a fresh server, the peak above idle of 16
# connections posting those events for 20 s, of 8 with a Ctrl+C after 5 s
# (and the time to exit), of 100 of them into a session an event-stream
# client reads, of 500 sessions of 1,000 notifications of 1 kB and of 60
# HTTP/2 connections of 100 half-sent 2 MiB bodies; in flight, of 64 and 128
# posters of those events, of 32 posting arrays of empty objects and 32
# posting 250-deep nesting (15 s each), of 2,000 HTTP/1.1 connections of
# 13,000-field heads and of 100 HTTP/2 connections of 100 streams of
# 1,900-field header lists; and the resident set per
# session of 200,000 one-event sessions, of typical and of worst sessions
# (bench/memory_bound.py prints and checks them); and 8 connections posting
# into 50 and 100 watched sessions whose clients read everything or nothing,
# with what stays once the clients leave.
# Targets: under 1.5 GiB above idle, back within 256 MiB of idle after the
# deletes, under 64 MiB added by the save; the per-session figures are
# those of docs/limits.md. A server past MORVA_BENCH_KILL_MIB (default 4096) MiB of resident
# set is killed by its PID and its scenario reported "killed".
# Usage: bench/memory_bound.sh [MiB [sessions [saved sessions]]]
#   MORVA_PYTHON names an interpreter whose `_morva_sdk` is measured instead
#   of this tree's (built with `make wheel` into build/venv otherwise).
#   MORVA_BENCH_ONLY=flood,sigint,... runs only the scenarios named (bound,
#   flood, sigint, watched, notifications, h2, sessions, per-session,
#   watched-sessions or one of its four cases; in
#   flight: posters-64, posters-128, posters-objects, posters-deep, heads-h1,
#   heads-h2, or in-flight for all six; readers of large answers and clients
#   that read nothing, bench/memory_readers.py: audit-1, audit-2, replay,
#   analysis-4, audit-realistic, subscribers-1000, list-unread, or readers
#   for all seven), e.g. MORVA_BENCH_ONLY=audit-1 bench/memory_bound.sh
set -eu
. "$(dirname "$0")/lib.sh"
require_tools "apt-get install python3" python3
if [ -z "${MORVA_PYTHON:-}" ]; then
  make --no-print-directory -C "$root" wheel JOBS="${BENCH_JOBS:-4}" >/dev/null
  MORVA_PYTHON="$root/build/venv/bin/python"
fi
# A thousand stalled subscribers and their server need more than 1,024.
ulimit -n "$(ulimit -Hn)"
exec python3 "$root/bench/memory_bound.py" "$MORVA_PYTHON" "$@"
