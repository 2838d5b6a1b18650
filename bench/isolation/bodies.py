"""Writes the bodies of bench/isolation.sh: a small first event of session B,
and one PostToolUse of session A whose tool result is just under 2 MB of
shell output (under the 2 MiB body limit), with "@SID@" for A's id."""

import json
import sys
from pathlib import Path

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)


def envelope(session, hook, payload):
    return {"agentClass": "claude-code", "sessionId": session, "agentId": "root", "hookName": hook,
            "toolName": "Bash", "payload": payload}


first_b = envelope("iso-b", "PreToolUse", {"tool_input": {"command": "ls"}})
(out / "b.json").write_text(json.dumps(first_b, separators=(",", ":")))
line = "drwxr-xr-x  4 dev dev  4096 Jan  2 03:04 some/folder/of/the/repository\n"
result = (line * (1_900_000 // len(line) + 1))[:1_900_000]
big = envelope("@SID@", "PostToolUse", {"tool_input": {"command": "ls -lR"}, "tool_response": result,
                                        "is_error": False, "duration_ms": 40})
(out / "a.json").write_text(json.dumps(big, separators=(",", ":")))
