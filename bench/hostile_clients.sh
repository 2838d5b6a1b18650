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
#   MORVA_PYTHON names an interpreter whose `_morva_sdk` is measured instead
#   of this tree's (built with `make wheel` into build/venv otherwise).
set -eu
. "$(dirname "$0")/lib.sh"
require_tools "apt-get install nghttp2-client" h2load
if [ -z "${MORVA_PYTHON:-}" ]; then
  make -C "$root" --no-print-directory wheel >/dev/null
  MORVA_PYTHON="$root/build/venv/bin/python"
fi
# Thousands of held connections, on both sides of the loopback.
ulimit -n "$(ulimit -Hn)"
exec "$MORVA_PYTHON" "$root/bench/hostile_clients.py" "$@"
