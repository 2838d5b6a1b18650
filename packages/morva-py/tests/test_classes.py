"""The classes PyHarness and HarnessRunResult: reprs, attributes, to_dict and
what neither class allows."""

import inspect

import pytest

import _morva_sdk as sdk

ATTRIBUTES = ["agent_id", "success", "observation_count", "detection_count", "intervention_count"]


@pytest.fixture(scope="module")
def result():
    return sdk.quick_run("t")


def test_default_run_result(result):
    assert (result.agent_id, result.success, result.observation_count) == ("py-agent", True, 9)
    assert type(result.agent_id) is str and result.success is True
    assert all(type(getattr(result, name)) is int for name in ATTRIBUTES[2:])


def test_result_repr_writes_success_in_lower_case(result):
    expected = (f"HarnessRunResult(agent_id='py-agent', success=true, obs=9, "
                f"det={result.detection_count}, int={result.intervention_count})")
    assert repr(result) == expected
    assert str(result) == expected


def test_to_dict_keys_come_in_order_and_each_call_builds_a_new_dict(result):
    first = result.to_dict()
    assert list(first) == ATTRIBUTES
    assert first == {name: getattr(result, name) for name in ATTRIBUTES}
    assert first["success"] is True
    first["agent_id"] = "changed"
    first.clear()
    assert result.to_dict() == {name: getattr(result, name) for name in ATTRIBUTES}
    assert result.agent_id == "py-agent"


def test_the_class_lists_its_attributes_in_order():
    listed = [name for name, value in vars(sdk.HarnessRunResult).items()
              if inspect.isgetsetdescriptor(value)]
    assert listed == ATTRIBUTES


@pytest.mark.parametrize("name, doc", [
    ("agent_id", "The id of the agent that ran."),
    ("success", "Whether the agent reported success."),
    ("observation_count", "The number of pipeline passes of the run."),
    ("detection_count", "The detections summed over all passes."),
    ("intervention_count", "The number of passes that queued an intervention."),
])
def test_each_attribute_says_what_it_holds(name, doc):
    assert getattr(sdk.HarnessRunResult, name).__doc__ == doc


@pytest.mark.parametrize("name", ATTRIBUTES + ["new_attribute"])
def test_result_attributes_are_read_only(result, name):
    with pytest.raises(AttributeError):
        setattr(result, name, 1)
    with pytest.raises(AttributeError):
        delattr(result, name)


def test_harness_has_no_attributes_to_set():
    harness = sdk.PyHarness("crewai")
    for name in ("preset", "new_attribute"):
        with pytest.raises(AttributeError):
            setattr(harness, name, "solo")
    assert repr(harness) == "PyHarness(preset='crewai')"


REPRS = {
    "no argument": (lambda: sdk.PyHarness(), "PyHarness(preset='solo')"),
    "create_harness, no argument": (lambda: sdk.create_harness(), "PyHarness(preset='solo')"),
    "capitals kept": (lambda: sdk.PyHarness("CLAUDE"), "PyHarness(preset='CLAUDE')"),
    "keyword": (lambda: sdk.create_harness(preset="Crew"), "PyHarness(preset='Crew')"),
    "quote unescaped": (lambda: sdk.PyHarness("it's"), "PyHarness(preset='it's')"),
    "empty": (lambda: sdk.create_harness(""), "PyHarness(preset='')"),
    "unknown kept": (lambda: sdk.PyHarness("no such\npreset"), "PyHarness(preset='no such\npreset')"),
    "non-ASCII kept": (lambda: sdk.PyHarness("HAYSTAC\u212a"), "PyHarness(preset='HAYSTAC\u212a')"),
}


@pytest.mark.parametrize("make, expected", REPRS.values(), ids=REPRS)
def test_harness_repr_shows_the_preset_as_given(make, expected):
    harness = make()
    assert type(harness) is sdk.PyHarness
    assert repr(harness) == expected
    assert str(harness) == expected


@pytest.mark.parametrize("cls", [sdk.PyHarness, sdk.HarnessRunResult], ids=lambda c: c.__name__)
def test_classes_cannot_be_subclassed_and_have_no_instance_dictionary(cls):
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    assert "__dict__" not in dir(cls)
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "_morva_sdk"


def test_harness_run_result_has_no_constructor():
    with pytest.raises(TypeError):
        sdk.HarnessRunResult()
    with pytest.raises(TypeError):
        sdk.HarnessRunResult.__new__(sdk.HarnessRunResult)
    # A doc text but no signature: nothing to call.
    assert sdk.HarnessRunResult.__doc__.startswith("The read-only outcome of one harness run")
    assert sdk.HarnessRunResult.__text_signature__ is None


def test_instances_compare_and_hash_by_identity():
    first, second = sdk.quick_run("t"), sdk.quick_run("t")
    assert first.to_dict() == second.to_dict()
    assert first != second and first == first
    assert len({first, second}) == 2


def test_a_large_number_of_turns_runs_to_its_end():
    # 4001 counted events: 1333 multiples of three, 667 further tool-call ends,
    # one final pass.
    result = sdk.quick_run("t", turns=1000)
    assert (result.success, result.observation_count) == (True, 2001)


@pytest.mark.parametrize("preset", ["solo", "CLAUDE", "crewai", "no such preset"])
def test_dry_run_plays_the_same_passes_and_queues_nothing(preset):
    harness = sdk.create_harness(preset)
    run, dry = harness.run("t"), harness.dry_run("t")
    assert dry.observation_count == run.observation_count == 9
    assert dry.detection_count == run.detection_count
    assert dry.intervention_count == 0
    assert repr(harness) == f"PyHarness(preset='{preset}')"


def test_run_with_takes_its_turns_from_its_arguments():
    harness = sdk.create_harness("crewai")
    assert harness.run_with("t", turns=1).observation_count == 3
    assert harness.run_with("t", "crewai", 0).observation_count == 1
    assert harness.run("t").observation_count == 9
