#!/usr/bin/env bash
# Smoke test of `make serve` as a user runs it: starts it on a free port with a
# fresh home folder, waits for the banner, asks GET /api/v1/health, then stops
# it with Ctrl+C (SIGINT to its process group, by PID) and checks that it
# stopped cleanly. Run from anywhere; exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-python3}
# Building the module may take a while in a tree that is not built yet.
start_limit=${SMOKE_START_SECONDS:-1800}
stop_limit=30

home=$(mktemp -d)
log="$home/serve.log"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL -- "-$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

fail() {
  echo "smoke: $*" >&2
  echo "---- make serve printed:" >&2
  cat "$log" >&2 || true
  exit 1
}

# A port nothing listens on now (the server takes the next one if it is taken
# meanwhile; the banner tells which).
port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# Its own session (and process group), so the stop reaches make and the server
# alone; make's job server of a calling make stays out of it.
env -u USERPROFILE -u MAKEFLAGS -u MFLAGS -u MAKELEVEL HOME="$home" \
  setsid make -C "$root" --no-print-directory serve PORT="$port" >"$log" 2>&1 &
pid=$!

deadline=$((SECONDS + start_limit))
address=""
while [ -z "$address" ]; do
  address=$(sed -n 's|^  http://\(127\.0\.0\.1:[0-9]*\)$|\1|p' "$log" | head -n 1)
  [ -n "$address" ] && break
  kill -0 "$pid" 2>/dev/null || fail "make serve ended before its banner"
  [ "$SECONDS" -lt "$deadline" ] || fail "no banner within ${start_limit}s"
  sleep 0.2
done
echo "smoke: make serve answers on $address"

"$python" - "$address" <<'PY' || fail "GET /api/v1/health did not answer ok"
import json, sys, urllib.request
with urllib.request.urlopen(f"http://{sys.argv[1]}/api/v1/health", timeout=10) as answer:
    body = json.load(answer)
    assert answer.status == 200, answer.status
    assert body.get("status") == "ok", body
print("smoke: GET /api/v1/health:", json.dumps(body, sort_keys=True))
PY

# A second `make serve` on the same home while the first runs: refused, with
# the first one's port in its message, and without touching the hooks the
# first one registered. The module is built already, so it is not rebuilt.
settings="$home/.claude/settings.json"
[ -f "$settings" ] || fail "no $settings after the start"
settings_before=$(sha256sum "$settings")
second_log="$home/second.log"
second_port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
if env -u USERPROFILE -u MAKEFLAGS -u MFLAGS -u MAKELEVEL HOME="$home" \
    timeout 600 make -C "$root" --no-print-directory serve PORT="$second_port" >"$second_log" 2>&1; then
  cat "$second_log" >&2
  fail "a second make serve on the same home did not fail"
fi
grep -q "^Error: Another Morva server is already running for .*, on port ${address##*:} " "$second_log" \
  || { cat "$second_log" >&2; fail "the second make serve did not name the running server's port"; }
if grep -q "Traceback" "$second_log"; then
  fail "the second make serve printed a traceback"
fi
if grep -q "Building the _morva_sdk module" "$second_log"; then
  fail "the second make serve rebuilt an unchanged module"
fi
[ "$(sha256sum "$settings")" = "$settings_before" ] || fail "the refused make serve changed $settings"
echo "smoke: a second make serve on the same home is refused: $(grep -o 'Another Morva server.*)' "$second_log")"

kill -INT -- "-$pid"
deadline=$((SECONDS + stop_limit))
while kill -0 "$pid" 2>/dev/null; do
  [ "$SECONDS" -lt "$deadline" ] || fail "still running ${stop_limit}s after Ctrl+C"
  sleep 0.2
done
wait "$pid" || true
pid=""
grep -qx "Shutdown complete." "$log" || fail "no clean shutdown after Ctrl+C"
echo "smoke: stopped cleanly"
