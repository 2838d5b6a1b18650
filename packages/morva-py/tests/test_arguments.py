"""Argument matching and conversion of every function and method: what is
accepted, and the TypeError or OverflowError for what is not."""

import pytest

import _morva_sdk as sdk


class Index:
    """Not an int, but converts itself to one."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Count(int):
    pass


harness = sdk.create_harness("crewai")

# (callable, positional arguments, keyword arguments, pipeline passes of the run)
ACCEPTED = {
    "task only": (sdk.quick_run, ("t",), {}, 9),
    "all by keyword in any order": (sdk.quick_run, (), {"turns": 1, "preset": "aider", "task": "t"}, 3),
    "empty task": (sdk.quick_run, ("",), {}, 9),
    "task with braces and quotes": (sdk.quick_run, ("{x} 'y' \"z\" \0",), {}, 9),
    "turns 0": (sdk.quick_run, ("t", "solo", 0), {}, 1),
    "turns True": (sdk.quick_run, ("t", "solo", True), {}, 3),
    "turns False": (sdk.quick_run, ("t", "solo", False), {}, 1),
    "turns by __index__": (sdk.quick_run, ("t",), {"turns": Index(2)}, 6),
    "turns an int subclass": (sdk.quick_run, ("t",), {"turns": Count(5)}, 12),
    "unknown preset runs solo": (sdk.quick_run, ("t", "no such preset"), {}, 9),
    "run_with by keyword": (harness.run_with, (), {"task": "t", "turns": 0}, 1),
    "run_with turns by __index__": (harness.run_with, ("t", "solo", Index(3)), {}, 7),
    "run task by keyword": (harness.run, (), {"task": "t"}, 9),
    "dry_run task by position": (harness.dry_run, ("t",), {}, 9),
}


@pytest.mark.parametrize("function, args, kwargs, passes", ACCEPTED.values(), ids=ACCEPTED)
def test_accepted_arguments(function, args, kwargs, passes):
    result = function(*args, **kwargs)
    assert type(result) is sdk.HarnessRunResult
    assert result.observation_count == passes


BIG = 2**32

# (callable, positional arguments, keyword arguments, exception, text the message names)
REFUSED = {
    "quick_run without arguments": (sdk.quick_run, (), {}, TypeError, "'task'"),
    "quick_run with only keywords but task": (sdk.quick_run, (), {"preset": "solo"}, TypeError, "'task'"),
    "quick_run with four arguments": (sdk.quick_run, ("t", "solo", 4, 5), {}, TypeError, "at most 3"),
    "quick_run unknown keyword": (sdk.quick_run, ("t",), {"turn": 4}, TypeError, "'turn'"),
    "quick_run task twice": (sdk.quick_run, ("t",), {"task": "u"}, TypeError, "'task'"),
    "quick_run task None": (sdk.quick_run, (None,), {}, TypeError, "'task'"),
    "quick_run task bytes": (sdk.quick_run, (b"t",), {}, TypeError, "'task'"),
    "quick_run preset None": (sdk.quick_run, ("t", None), {}, TypeError, "'preset'"),
    "quick_run preset int": (sdk.quick_run, ("t", 3), {}, TypeError, "'preset'"),
    "quick_run turns -1": (sdk.quick_run, ("t", "solo", -1), {}, OverflowError, "'turns'"),
    "quick_run turns 2**32": (sdk.quick_run, ("t", "solo", BIG), {}, OverflowError, "'turns'"),
    "quick_run turns 2**64": (sdk.quick_run, ("t", "solo", 2**64), {}, OverflowError, "'turns'"),
    "quick_run turns -2**70": (sdk.quick_run, ("t", "solo", -2**70), {}, OverflowError, "'turns'"),
    "quick_run turns __index__ -1": (sdk.quick_run, ("t",), {"turns": Index(-1)}, OverflowError, "'turns'"),
    "quick_run turns float": (sdk.quick_run, ("t", "solo", 4.0), {}, TypeError, "'turns'"),
    "quick_run turns None": (sdk.quick_run, ("t", "solo", None), {}, TypeError, "'turns'"),
    "quick_run turns text": (sdk.quick_run, ("t", "solo", "4"), {}, TypeError, "'turns'"),
    # conversion runs in signature order: the first bad argument is the one reported
    "quick_run task before the rest": (sdk.quick_run, (None, None, -1), {}, TypeError, "'task'"),
    "quick_run preset before turns": (sdk.quick_run, ("t", None, -1), {}, TypeError, "'preset'"),
    "create_harness preset None": (sdk.create_harness, (None,), {}, TypeError, "'preset'"),
    "create_harness two arguments": (sdk.create_harness, ("a", "b"), {}, TypeError, "at most 1"),
    "create_harness unknown keyword": (sdk.create_harness, (), {"name": "x"}, TypeError, "'name'"),
    "PyHarness preset number": (sdk.PyHarness, (7,), {}, TypeError, "'preset'"),
    "PyHarness preset None by keyword": (sdk.PyHarness, (), {"preset": None}, TypeError, "'preset'"),
    "PyHarness two arguments": (sdk.PyHarness, ("a", "b"), {}, TypeError, "at most 1"),
    "run without task": (harness.run, (), {}, TypeError, "'task'"),
    "run with a preset": (harness.run, ("t",), {"preset": "solo"}, TypeError, "run()"),
    "run with two arguments": (harness.run, ("t", "solo"), {}, TypeError, "at most 1"),
    "run task None": (harness.run, (None,), {}, TypeError, "'task'"),
    "dry_run without task": (harness.dry_run, (), {}, TypeError, "'task'"),
    "dry_run task number": (harness.dry_run, (1,), {}, TypeError, "'task'"),
    "run_with turns -1": (harness.run_with, ("t", "solo", -1), {}, OverflowError, "'turns'"),
    "run_with turns 2**32": (harness.run_with, ("t",), {"turns": BIG}, OverflowError, "'turns'"),
    "run_with turns float": (harness.run_with, ("t",), {"turns": 1.5}, TypeError, "'turns'"),
    "run_with preset None": (harness.run_with, ("t", None), {}, TypeError, "'preset'"),
    "run_with four arguments": (harness.run_with, ("t", "solo", 4, 4), {}, TypeError, "at most 3"),
    "run on another object": (sdk.PyHarness.run, (object(), "t"), {}, TypeError, "PyHarness"),
    "to_dict on another object": (sdk.HarnessRunResult.to_dict, (object(),), {}, TypeError, "HarnessRunResult"),
    "getter on another object": (sdk.HarnessRunResult.agent_id.__get__, (object(),), {}, TypeError, "HarnessRunResult"),
}
for name in ("list_presets", "list_detectors", "list_strategies", "list_observers", "get_version"):
    REFUSED[f"{name} positional"] = (getattr(sdk, name), (1,), {}, TypeError, "no arguments")
    REFUSED[f"{name} keyword"] = (getattr(sdk, name), (), {"x": 1}, TypeError, "no keyword")


@pytest.mark.parametrize("function, args, kwargs, error, named", REFUSED.values(), ids=REFUSED)
def test_refused_arguments(function, args, kwargs, error, named):
    with pytest.raises(error) as raised:
        function(*args, **kwargs)
    assert type(raised.value) is error
    assert named in str(raised.value)
