"""`make serve`'s port check: a port that `serve` cannot take is refused with one
line before anything is installed or built (`make -n` shows what would run
without running it); a start that another server refuses is one line too. The
whole `make serve` is smoke-tested by scripts/smoke-serve.sh."""

import os
import signal
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]


def make_serve_plan(port):
    return subprocess.run(["make", "--no-print-directory", "-n", "serve", f"PORT={port}"], cwd=ROOT,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("port, accepted", [
    ("3000", True), ("1", True), ("65535", True),
    ("abc", False), ("", False), ("0", False), ("65536", False), ("99999999999999999999", False),
    ("007", False), ("-1", False), ("80 81", False), ("3000'", False),
])
def test_make_serve_refuses_a_port_that_is_not_a_number_from_1_to_65535(port, accepted):
    plan = make_serve_plan(port)
    if accepted:
        assert plan.returncode == 0, plan.stderr
        assert f"_morva_sdk.serve({port})" in plan.stdout
    else:
        assert plan.returncode != 0
        assert plan.stdout == ""
        assert plan.stderr.strip().endswith("*** PORT must be a number from 1 to 65535, not "
                                            f"'{port}'.  Stop."), plan.stderr


# Building the serving environment's module the first time may take a while.
BUILD_LIMIT = 1800


def test_a_refused_make_serve_prints_the_refusal_as_one_line_and_fails(live_server):
    first = live_server()
    env = dict(os.environ, HOME=str(first.home), NO_COLOR="1")
    # A make of its own: not a job of the make that may be running the tests.
    for name in ("USERPROFILE", "MAKEFLAGS", "MFLAGS", "MAKELEVEL"):
        env.pop(name, None)
    second = subprocess.Popen(["make", "--no-print-directory", "serve", f"PORT={first.port}"], cwd=ROOT, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              start_new_session=True)
    try:
        stdout, stderr = second.communicate(timeout=BUILD_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(second.pid, signal.SIGKILL)
        second.communicate()
        pytest.fail("the second make serve neither served nor ended")

    assert second.returncode != 0
    assert "Traceback" not in stdout + stderr, stderr
    # serve's own start lines come first, then the refusal, once; make closes
    # with its own line about the failed recipe. (A build of the module before
    # them may write to either stream.)
    assert "Starting Morva server" in stdout
    assert sum("Another Morva server" in line for line in (stdout + stderr).splitlines()) == 1, stderr
    errors = stderr.splitlines()
    assert errors[-1].startswith("make: *** "), stderr
    assert errors[-2].startswith(f"Error: Another Morva server is already running for {first.home / '.morva'} "
                                f"(PID {first.process.pid}, on port {first.port} "
                                f"(http://127.0.0.1:{first.port})). Stop it"), stderr
