"""Plays hook documents through the commands registered in the coding agent's
settings, as the agent would: for each document, the commands of the first
matcher group with the empty matcher under its "hook_event_name", each run
with `sh -c`, the document on standard input, one after another.

For the hook kinds the agent cannot be made to fire offline (subagent start,
notifications, a compaction with a context ratio), this stands in for it.

    python3 replay_hooks.py FIXTURE.jsonl [--settings PATH] [--skip-missing]

The settings file defaults to ~/.claude/settings.json. --skip-missing passes
over a command whose program is not on PATH (the PowerShell hook on Linux)
instead of running it to a 127. Prints one line per command run and exits 1
when any command exited non-zero.
"""

import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

# A hook command that takes longer than this is stuck: the agent itself gives
# a hook a minute by default.
COMMAND_TIMEOUT_SECONDS = 60


@dataclass
class CommandRun:
    hook: str
    command: str
    returncode: int | None  # None: skipped, its program is not on PATH
    stderr: str = ""


def registered_commands(settings, hook):
    """The "command" texts of the first group whose matcher is the empty text
    under `hook`, in order; groups with other matchers are never run here."""
    groups = settings.get("hooks", {}).get(hook, [])
    for group in groups if isinstance(groups, list) else []:
        if isinstance(group, dict) and group.get("matcher") == "":
            hooks = group.get("hooks", [])
            return [entry["command"] for entry in hooks if isinstance(entry, dict)
                    and entry.get("type") == "command" and isinstance(entry.get("command"), str)]
    return []


def program_found(command, env):
    try:
        words = shlex.split(command)
    except ValueError:
        return True  # let the shell report it
    return bool(words) and shutil.which(words[0], path=env.get("PATH")) is not None


def replay(lines, settings_path, env=None, skip_missing=False):
    """Runs the registered commands for each document line (a JSON text);
    returns one CommandRun per command, in the order run."""
    env = dict(os.environ if env is None else env)
    settings = json.loads(Path(settings_path).read_text(encoding="utf-8"))
    runs = []
    for line in lines:
        if not line.strip():
            continue
        hook = json.loads(line)["hook_event_name"]
        for command in registered_commands(settings, hook):
            if skip_missing and not program_found(command, env):
                runs.append(CommandRun(hook, command, None))
                continue
            done = subprocess.run(["sh", "-c", command], input=line.encode("utf-8"), env=env,
                                  capture_output=True, timeout=COMMAND_TIMEOUT_SECONDS)
            runs.append(CommandRun(hook, command, done.returncode, done.stderr.decode(errors="replace")))
    return runs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("fixture")
    parser.add_argument("--settings", default=str(Path.home() / ".claude" / "settings.json"))
    parser.add_argument("--skip-missing", action="store_true")
    options = parser.parse_args()
    lines = Path(options.fixture).read_text(encoding="utf-8").splitlines()
    runs = replay(lines, options.settings, skip_missing=options.skip_missing)
    for run in runs:
        state = "skipped" if run.returncode is None else f"exit {run.returncode}"
        print(f"{run.hook}: {state}: {run.command}")
    sys.exit(1 if any(run.returncode not in (0, None) for run in runs) else 0)


if __name__ == "__main__":
    main()
