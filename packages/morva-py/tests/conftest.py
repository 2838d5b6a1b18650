import os
import subprocess
import sys

import pytest


@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet in a fresh interpreter whose home folder is a new empty
    folder, and returns its completed process (stdout and stderr as text)."""

    def run(code, timeout=60):
        env = dict(os.environ, HOME=str(tmp_path))
        env.pop("USERPROFILE", None)
        return subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=timeout)

    return run
