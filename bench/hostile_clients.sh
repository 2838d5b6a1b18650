#!/bin/sh
# Hostile clients against `serve()` itself: HTTP/2 streams reset while their
# handlers run (alone, twice, then with posters, deletes, reads and SSE
# clients), 260 non-reading HTTP/2 connections at a 256-descriptor cap, and
# request bodies that hold the body budget without using it (stopped,
# trickling, with bytes unread, 20 HTTP/2 connections of 100 streams); after
# each, the server must be up, answer fresh posts within 5 s and save every
# acknowledged event on Ctrl+C (bench/hostile_clients.py). A server past
# 4 GiB of resident memory is killed by its PID.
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
