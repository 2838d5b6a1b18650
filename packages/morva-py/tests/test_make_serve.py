"""`make serve`'s port check: a port that `serve` cannot take is refused with one
line before anything is installed or built (`make -n` shows what would run
without running it). The whole `make serve` is smoke-tested by
scripts/smoke-serve.sh."""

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
