#!/bin/sh
# Hostile clients against `serve()` itself: HTTP/2 streams reset while their
# handlers run (alone, twice, then with posters, deletes, reads and SSE
# clients), and 260 non-reading HTTP/2 connections at a 256-descriptor cap;
# after each, the server must be up, answer a fresh post within 5 s and save
# every acknowledged event on Ctrl+C (bench/hostile_clients.py).
# Then heads and bodies held (bench/hostile_holders.py, one judgement line
# each): hpack-heads, h1-heads, tricklers, holders, holders-oldest,
# h2-streams, posters-share, parse-small.
# Readers that hold answers open (stalled windows, readers that read nothing,
# slow readers) and reads larger than the answer budgets: bench/hostile_readers.sh.
# Usage: bench/hostile_clients.sh [seconds per reset scenario]   (default 60)
#        bench/hostile_clients.sh 60 --only tricklers,h1-heads   (those alone)
#        bench/hostile_clients.sh --only h2-stalled-bodies-fresh-posts --baseline 8f13f81 [--runs N]
#          fresh posts beside stalled HTTP/2 bodies, this module's runs and
#          those of REV's module (built once into build/baseline/,
#          bench/baseline.sh) alternating; MORVA_BASELINE_PYTHON names such an
#          interpreter instead.
#   MORVA_PYTHON names an interpreter whose `_morva_sdk` is measured instead
#   of this tree's (built with `make wheel` into build/venv otherwise).
set -eu
. "$(dirname "$0")/lib.sh"
. "$root/bench/baseline.sh"
require_tools "apt-get install nghttp2-client" h2load
# --baseline REV is taken here; the other arguments go to the Python run, in
# their order (each is taken from the front and put back at the end).
rev=""
left=$#
while [ "$left" -gt 0 ]; do
  arg=$1
  shift
  left=$((left - 1))
  if [ "$arg" = "--baseline" ] && [ "$left" -gt 0 ]; then
    rev=$1
    shift
    left=$((left - 1))
  else
    set -- "$@" "$arg"
  fi
done
served_modules "$rev"
exec "$MORVA_PYTHON" "$root/bench/hostile_clients.py" "$@" --baseline-python "${MORVA_BASELINE_PYTHON:-}"
