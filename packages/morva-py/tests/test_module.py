"""The module object: its members, fixed lists, text signatures, build and
life in the process."""

import errno
import importlib.metadata
import inspect
import os
import pathlib
import pydoc
import subprocess
import sys

import pytest

import _morva_sdk as sdk

PRESETS = [
    "solo", "langgraph", "crewai", "autogen", "langchain", "openai-swarm", "semantic-kernel",
    "haystack", "dspy", "llamaindex", "taskweaver", "agno", "atomic-agents", "bee-agent",
    "pydantic-ai", "claude-code", "aider", "cline", "continue", "vercel-ai", "copilot", "cursor",
    "windsurf", "devin", "amazon-q", "replit-agent", "pearai", "bolt-new", "lovable", "v0",
    "custom",
]
DETECTORS = [
    "loop", "stale_context", "cost_anomaly", "deadlock", "hallucination", "prompt_injection",
    "secret_leak", "variety_collapse", "conversation_stall", "goal_drift", "model_mismatch",
    "accuracy_risk", "runaway_cost", "resource_exhaustion", "output_degradation",
    "compliance_gap",
]
# Not the strategies' priority order, nor the harness configuration's.
STRATEGIES = [
    "nudge", "degrade", "fork", "compact", "diversify", "reroute", "escalate", "rollback",
    "pause", "interject", "quarantine", "replace", "isolate", "circuit_break",
]
OBSERVERS = [
    "token", "latency", "cost", "accuracy", "security", "reliability", "context_quality",
    "orch", "comm", "compliance", "memory", "diversity",
]

LISTS = [
    pytest.param(sdk.list_presets, PRESETS, id="list_presets"),
    pytest.param(sdk.list_detectors, DETECTORS, id="list_detectors"),
    pytest.param(sdk.list_strategies, STRATEGIES, id="list_strategies"),
    pytest.param(sdk.list_observers, OBSERVERS, id="list_observers"),
]


def test_members_come_in_their_fixed_order():
    own = [name for name in vars(sdk) if not name.startswith("__")]
    assert own == [
        "HarnessRunResult", "PyHarness", "create_harness", "quick_run", "list_presets",
        "list_detectors", "list_strategies", "list_observers", "get_version", "serve",
    ]
    assert sdk.__doc__ == ""


@pytest.mark.parametrize("function, expected", LISTS)
def test_lists_hold_their_names_in_order(function, expected):
    assert function() == expected


@pytest.mark.parametrize("function, expected", LISTS)
def test_every_call_builds_a_new_list(function, expected):
    first = function()
    first[0] = "changed"
    first.append("extra")
    second = function()
    assert second == expected
    assert second is not function()


def test_version():
    assert sdk.get_version() == "0.3.0"


# Every public callable: the signature introspection reads from its text
# signature, and the first line of the doc text `help()` shows beneath it.
# serve's text is its documented one, word for word (test_serve.py).
SIGNATURES = [
    (sdk.create_harness, "(preset='solo')",
     "Return a new PyHarness that runs the mock agent under the named preset."),
    (sdk.quick_run, "(task, preset='solo', turns=4)",
     "Run the mock agent for `turns` turns under a preset and return its HarnessRunResult."),
    (sdk.list_presets, "()", "Return a new list of the 31 preset names; position i names preset i."),
    (sdk.list_detectors, "()", "Return a new list of the 16 detector names."),
    (sdk.list_strategies, "()", "Return a new list of the 14 intervention strategy names."),
    (sdk.list_observers, "()", "Return a new list of the 12 metric watcher names."),
    (sdk.get_version, "()", "Return the module's version text."),
    (sdk.serve, "(port=3000)", "Start the Morva dashboard server."),
    (sdk.PyHarness, "(preset='solo')", "A preset name under which to run the mock agent."),
    (sdk.PyHarness.run, "(self, /, task)",
     "Run the mock agent for 4 turns under this harness's preset and return its HarnessRunResult."),
    (sdk.PyHarness.run_with, "(self, /, task, preset='solo', turns=4)",
     "Run the mock agent under the given preset and turns, like quick_run."),
    (sdk.PyHarness.dry_run, "(self, /, task)",
     "Run like run() but queue no interventions: intervention_count is 0."),
    (sdk.HarnessRunResult.to_dict, "(self, /)", "Return a new dict of the five attributes, agent_id first."),
    (sdk.PyHarness().run_with, "(task, preset='solo', turns=4)",
     "Run the mock agent under the given preset and turns, like quick_run."),
]


@pytest.mark.parametrize("callable_, expected, first_line", SIGNATURES,
                         ids=[getattr(c, "__qualname__", repr(c)) for c, _, _ in SIGNATURES])
def test_text_signatures_and_doc_texts_are_readable_by_introspection(callable_, expected, first_line):
    assert str(inspect.signature(callable_)) == expected
    # The signature is stripped from the doc text: the text starts with its own words.
    assert callable_.__doc__.splitlines()[0] == first_line
    assert "--" not in callable_.__doc__.splitlines()


@pytest.mark.parametrize("name, signature", [
    ("quick_run", "quick_run(task, preset='solo', turns=4)"),
    ("PyHarness", "PyHarness(preset='solo')"),
    ("serve", "serve(port=3000)"),
])
def test_help_shows_each_signature_with_its_text(name, signature):
    page = pydoc.render_doc(getattr(sdk, name), renderer=pydoc.plaintext)
    assert signature in page
    assert getattr(sdk, name).__doc__.splitlines()[0] in page


def test_help_of_the_module_shows_every_member_with_its_text():
    page = pydoc.render_doc(sdk, renderer=pydoc.plaintext)
    for name in ("create_harness", "quick_run", "list_presets", "list_detectors",
                 "list_strategies", "list_observers", "get_version", "serve"):
        function = getattr(sdk, name)
        assert f"{name}{inspect.signature(function)}" in page
        assert function.__doc__.splitlines()[0] in page
    for method in ("run", "run_with", "dry_run", "to_dict"):
        assert f"{method}(self, /" in page


def test_importing_again_gives_the_same_module(run_python):
    done = run_python(
        "import importlib, sys\n"
        "import _morva_sdk as first\n"
        "del sys.modules['_morva_sdk']\n"
        "import _morva_sdk as second\n"
        "assert second is first, 'a second module object'\n"
        "assert importlib.reload(first) is first\n"
        "assert second.quick_run('t').observation_count == 9\n"
        "print('same')\n")
    assert done.returncode == 0 and "same" in done.stdout.splitlines(), done.stderr


def test_a_second_interpreter_is_refused(run_python):
    interpreters = None
    for name in ("_xxsubinterpreters", "_interpreters"):
        try:
            interpreters = __import__(name)
            break
        except ImportError:
            pass
    if interpreters is None:
        pytest.skip("this interpreter has no subinterpreter module")
    done = run_python(
        f"import {interpreters.__name__} as interpreters\n"
        "import _morva_sdk\n"
        "interpreter = interpreters.create()\n"
        "try:\n"
        "    interpreters.run_string(interpreter, 'import _morva_sdk')\n"
        "except Exception as error:\n"
        "    print('refused:', error)\n"
        "else:\n"
        "    print('imported')\n"
        "print('passes:', _morva_sdk.quick_run('t').observation_count)\n")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert any(line.startswith("refused:") and "ImportError" in line for line in lines), lines
    # The first interpreter's module still works.
    assert "passes: 9" in lines


def module_path():
    return pathlib.Path(sdk.__file__)


def test_the_installed_wheel_is_tagged_abi3():
    assert module_path().name == "_morva_sdk.abi3.so"
    wheel = importlib.metadata.distribution("morva-sdk").read_text("WHEEL")
    tags = [line.removeprefix("Tag: ") for line in wheel.splitlines() if line.startswith("Tag: ")]
    assert tags and all(tag.split("-")[1] == "abi3" for tag in tags), wheel


def test_the_module_uses_only_stable_abi_symbols(tmp_path):
    audit = subprocess.run(
        [sys.executable, "-m", "abi3audit", "--strict", "--summary",
         "--assume-minimum-abi3", "3.11", str(module_path())],
        capture_output=True, text=True, env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"},
        timeout=120)
    assert audit.returncode == 0, audit.stdout + audit.stderr
    report = " ".join((audit.stdout + audit.stderr).split())
    assert "1 extensions scanned" in report and "0 ABI violations" in report, report


def test_the_module_exports_only_its_entry_point():
    from elftools.elf.elffile import ELFFile

    with module_path().open("rb") as file:
        symbols = ELFFile(file).get_section_by_name(".dynsym")
        exported = sorted(
            symbol.name for symbol in symbols.iter_symbols()
            if symbol["st_shndx"] != "SHN_UNDEF" and symbol.name
            and symbol["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK"))
    assert exported == ["PyInit__morva_sdk"]


def test_a_runtime_that_cannot_be_made_raises_the_system_error_text(run_python):
    # With every file descriptor taken, the call's runtime cannot be made: each
    # harness call raises RuntimeError with the operating system's own text and
    # nothing more, and works again once descriptors are free.
    done = run_python(
        "import os, resource\n"
        "import _morva_sdk as sdk\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))\n"
        "harness = sdk.create_harness('claude')\n"
        "calls = {'quick_run': lambda: sdk.quick_run('t'), 'run': lambda: harness.run('t'),\n"
        "         'run_with': lambda: harness.run_with('t', turns=0),\n"
        "         'dry_run': lambda: harness.dry_run('t')}\n"
        "taken = []\n"
        "try:\n"
        "    while True:\n"
        "        taken.append(os.open(os.devnull, os.O_RDONLY))\n"
        "except OSError:\n"
        "    pass\n"
        "for name, call in calls.items():\n"
        "    try:\n"
        "        call()\n"
        "    except RuntimeError as error:\n"
        "        print(name, 'raised', repr(str(error)))\n"
        "    else:\n"
        "        print(name, 'ran')\n"
        "for fd in taken:\n"
        "    os.close(fd)\n"
        "print('after', sdk.quick_run('t').observation_count)\n")
    assert done.returncode == 0, done.stderr
    text = os.strerror(errno.EMFILE)
    assert done.stdout.splitlines() == [
        f"{name} raised {text!r}" for name in ("quick_run", "run", "run_with", "dry_run")
    ] + ["after 9"]


def test_ctrl_c_stops_a_long_harness_call_soon(run_python):
    # The calls hold the interpreter's lock on their thread, so no Python
    # thread could send the signal: a separate process sends SIGINT, as a
    # terminal's Ctrl+C does, once the call is under way. KeyboardInterrupt
    # must follow promptly, and the module stays usable afterwards.
    done = run_python(
        "import os, subprocess, time\n"
        "import _morva_sdk as sdk\n"
        "harness = sdk.create_harness('claude-code')\n"
        "calls = {'quick_run': lambda: sdk.quick_run('x', turns=10**9),\n"
        "         'run_with': lambda: harness.run_with('x', 'claude-code', 10**9)}\n"
        "for name, call in calls.items():\n"
        "    start = time.monotonic()\n"
        "    sender = subprocess.Popen(['sh', '-c', f'sleep 0.3; kill -INT {os.getpid()}'])\n"
        "    try:\n"
        "        call()\n"
        "    except KeyboardInterrupt:\n"
        "        late = time.monotonic() - start - 0.3\n"
        "        print(name, 'interrupted', 'soon' if late < 1.0 else f'after {late:.3f}s')\n"
        "    else:\n"
        "        print(name, 'ran to its end')\n"
        "    sender.wait()\n"
        "print('after', sdk.quick_run('t').observation_count)\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "quick_run interrupted soon", "run_with interrupted soon", "after 9"]
