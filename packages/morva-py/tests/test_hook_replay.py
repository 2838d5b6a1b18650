"""The realistic coding session (tests/fixtures/coding-session.jsonl of the
server package): its documents keep the shape the real agent writes, its
hand-worked values agree with what it holds, and the replayer plays it through
the commands registered in the agent's settings as the agent would."""

import collections
import importlib.util
import json
import shlex
from pathlib import Path

import pytest

SERVER_TESTS = Path(__file__).resolve().parents[2] / "morva-server" / "tests"
FIXTURES = SERVER_TESTS / "fixtures"
LINES = (FIXTURES / "coding-session.jsonl").read_text(encoding="utf-8").splitlines()
DOCUMENTS = [json.loads(line) for line in LINES]
EXPECTED = json.loads((FIXTURES / "coding-session.expected.json").read_text(encoding="utf-8"))["values"]


def load_replayer():
    spec = importlib.util.spec_from_file_location("replay_hooks", SERVER_TESTS / "replay_hooks.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def recorded_keys():
    """Per hook: the members every recorded document of the real agent has,
    and those any of them has."""
    seen = collections.defaultdict(list)
    for line in (FIXTURES / "agent-hooks.recorded.jsonl").read_text(encoding="utf-8").splitlines():
        document = json.loads(line)
        seen[document["hook_event_name"]].append(set(document))
    return {hook: (set.intersection(*sets), set.union(*sets)) for hook, sets in seen.items()}


# Members the fixture adds because this system reads them (the real agent
# leaves them out offline, or writes them only inside a subagent).
READ_BY_THE_SYSTEM = {"model", "usage", "context_ratio", "subagent_id", "subagent_name", "agent_id", "agent_type"}
# What every hook document carries, also of the kinds not recorded offline.
COMMON = {"session_id", "transcript_path", "cwd", "hook_event_name"}


@pytest.mark.parametrize("line", range(len(DOCUMENTS)), ids=[f"{i + 1}-{d['hook_event_name']}"
                                                             for i, d in enumerate(DOCUMENTS)])
def test_each_document_has_the_shape_the_real_agent_writes(line):
    document = DOCUMENTS[line]
    keys = set(document)
    assert COMMON <= keys
    assert document["session_id"] == EXPECTED["session_id"]
    shapes = recorded_keys()
    if document["hook_event_name"] in shapes:
        always, ever = shapes[document["hook_event_name"]]
        assert always <= keys, f"missing {always - keys}"
        assert keys <= ever | READ_BY_THE_SYSTEM, f"never written by the agent: {keys - ever - READ_BY_THE_SYSTEM}"


def test_the_hand_worked_values_agree_with_the_documents():
    hooks = collections.Counter(document["hook_event_name"] for document in DOCUMENTS)
    assert len(DOCUMENTS) == EXPECTED["documents"] == sum(EXPECTED["hooks_played"].values())
    assert dict(hooks) == EXPECTED["hooks_played"]
    prompts = [d["prompt"] for d in DOCUMENTS if d["hook_event_name"] == "UserPromptSubmit"]
    assert prompts == EXPECTED["prompt_history"]
    assert any(ord(character) > 127 for character in prompts[0])
    ratios = [d["context_ratio"] for d in DOCUMENTS if d["hook_event_name"] == "PreCompact"]
    assert ratios == EXPECTED["context_pressure_history"]
    # The agent's order: the session opens first and closes last.
    assert [d["hook_event_name"] for d in DOCUMENTS[:2]] == ["SessionStart", "UserPromptSubmit"]
    assert [d["hook_event_name"] for d in DOCUMENTS[-2:]] == ["Stop", "SessionEnd"]


def recorder(path):
    """A hook command that appends its standard input, as one line, to `path`."""
    return f"cat >> {shlex.quote(str(path))} && echo >> {shlex.quote(str(path))}"


def command(text):
    return {"type": "command", "command": text}


def test_the_replayer_runs_the_first_empty_matcher_group_in_document_order(tmp_path):
    first, second, never = tmp_path / "first.jsonl", tmp_path / "second.jsonl", tmp_path / "never.jsonl"
    group = {"matcher": "", "hooks": [command(recorder(first)),
                                      command("morva-no-such-program --port 1"),
                                      {"type": "prompt", "prompt": "not a command"},
                                      command(recorder(second))]}
    hooks = {hook: [{"matcher": "Bash", "hooks": [command(recorder(never))]}, group,
                    {"matcher": "", "hooks": [command(recorder(never))]}]
             for hook in EXPECTED["hooks_played"] if hook != "Notification"}
    settings = tmp_path / "settings.json"
    settings.write_text(json.dumps({"hooks": hooks}))

    runs = load_replayer().replay(LINES, settings, skip_missing=True)

    played = [line for line, d in zip(LINES, DOCUMENTS) if d["hook_event_name"] != "Notification"]
    assert first.read_text(encoding="utf-8").splitlines() == played
    assert second.read_text(encoding="utf-8").splitlines() == played
    assert not never.exists()
    assert [run.returncode for run in runs] == [0, None, 0] * len(played)
    assert {run.command for run in runs if run.returncode is None} == {"morva-no-such-program --port 1"}


def test_a_missing_program_is_run_and_reported_unless_skipped(tmp_path):
    settings = tmp_path / "settings.json"
    settings.write_text(json.dumps({"hooks": {"Stop": [{"matcher": "", "hooks": [
        command("morva-no-such-program --port 1")]}]}}))
    runs = load_replayer().replay(LINES, settings)
    assert [(run.hook, run.returncode) for run in runs] == [("Stop", 127)]
