#!/bin/sh
# Hostile clients against `serve()` itself: HTTP/2 streams reset while their
# handlers run (alone, twice, then with posters, deletes, reads and SSE
# clients), 260 non-reading HTTP/2 connections at a 256-descriptor cap, and
# request heads that hold memory (waves of HTTP/2 connections of HPACK-amplified
# heads, 4,000 HTTP/1.1 heads of 64 KiB without bodies: a fresh post within 1 s);
# after each, the server must be up, answer a fresh post within 5 s and save
# every acknowledged event on Ctrl+C (bench/hostile_clients.py).
# Usage: bench/hostile_clients.sh [seconds per reset scenario]   (default 60)
#   MORVA_PYTHON names an interpreter whose `_morva_sdk` is measured instead
#   of this tree's (built with `make wheel` into build/venv otherwise).
set -eu
. "$(dirname "$0")/lib.sh"
require_tools "apt-get install nghttp2-client" h2load
if [ -z "${MORVA_PYTHON:-}" ]; then
  make -C "$root" --no-print-directory wheel >/dev/null
  MORVA_PYTHON="$root/build/venv/bin/python"
fi
exec "$MORVA_PYTHON" "$root/bench/hostile_clients.py" "$@"
