#!/bin/sh
# Live-stream delivery: builds the stream fixture (Release), opens 100
# subscribers (Server-Sent Events, then WebSocket) from 4 client processes and
# publishes paced at 250, 1,000 and 4,000 events/s, then unpaced. Per step:
# published and delivered events/s, delivered / (published x 100), skipped;
# wrk on GET /api/v1/health during the 1,000 step beside its idle figure.
# Usage: bench/streams.sh [seconds per step]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/lib.sh"
build=${BUILD_DIR:-"$root/build/main"}
require_tools "apt-get install wrk" wrk
build_targets "$build" stream_fixture_server
exec python3 "$root/bench/streams.py" "$build/packages/morva-server/stream_fixture_server" "${1:-5}"
