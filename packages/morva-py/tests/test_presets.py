"""Preset texts as callers give them. Which preset a text names is checked by
the C++ table (preset_names_test); here, texts of every odd shape reach the
runner without harm, and texts with no UTF-8 form are refused before it."""

import pytest

import _morva_sdk as sdk

ODD_PRESETS = {
    "empty": "",
    "alias in capitals": "CLAUDE",
    "Kelvin sign": "HAYSTAC\u212a",
    "NUL inside": "crew\0",
    "longer than any name": "claude-code" * 10_000,
    "outside the BMP": "\U0001f600",
    "lower-cases to two code points": "P\u0130PE",
    "near miss": "openai_swarm",
}


@pytest.mark.parametrize("text", ODD_PRESETS.values(), ids=ODD_PRESETS)
def test_any_preset_text_runs(text):
    for result in (sdk.quick_run("t", text), sdk.PyHarness(text).run("t")):
        assert (result.success, result.observation_count) == (True, 9)


@pytest.mark.parametrize("call", [
    lambda: sdk.quick_run("t", "\ud800"),
    lambda: sdk.quick_run("\udfff"),
    lambda: sdk.create_harness("solo\ud800"),
    lambda: sdk.PyHarness("x").run_with("t", "\ud800"),
], ids=["quick_run preset", "quick_run task", "create_harness", "run_with preset"])
def test_texts_without_utf8_form_are_refused(call):
    with pytest.raises(UnicodeEncodeError):
        call()
