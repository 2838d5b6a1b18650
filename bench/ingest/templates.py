"""Writes the request templates of bench/ingest.sh: the realistic session of the server
tests, one envelope per line with "@SID@" in place of the session id, tool
responses of 300 bytes and file paths that exist under the repository."""

import json
import sys
from pathlib import Path

root = Path(sys.argv[1])
out = Path(sys.argv[2])
stream = json.loads((root / "packages/morva-server/tests/fixtures/ingest/stream_a.json").read_text())
existing = str(root / "packages/morva-server/CMakeLists.txt")
response = ("line of output " * 20)[:300]
lines = []
for envelope in stream:
    text = json.dumps(envelope, separators=(",", ":"))
    text = text.replace("/repo/src/parser.js", existing)
    envelope = json.loads(text)
    payload = envelope["payload"]
    if isinstance(payload.get("tool_response"), str):
        payload["tool_response"] = response
    envelope["sessionId"] = "@SID@"
    payload["session_id"] = "@SID@"
    lines.append(json.dumps(envelope, separators=(",", ":")))
out.write_text("\n".join(lines) + "\n")
