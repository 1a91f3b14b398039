"""The package installs with pip from the source tree alone: no network, no
build dependency beyond the standard library."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_pip_installs_without_network(tmp_path):
    venv = tmp_path / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", str(venv)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip("no venv module (Debian: python3-venv): %s" % made.stderr.strip()[-200:])
    python = str(venv / "bin" / "python")
    # No index: a build dependency that had to be downloaded would fail here.
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    installed = subprocess.run([python, "-m", "pip", "install", SOURCE], capture_output=True, text=True,
                               env=env, cwd=str(tmp_path), timeout=120)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    imported = subprocess.run([python, "-c", "import runwarden, runwarden.aio; print(runwarden.__version__)"],
                              capture_output=True, text=True, cwd=str(tmp_path))
    assert imported.stdout.strip() == "0.1.0", imported.stderr
    typed = venv / "lib" / ("python%d.%d" % sys.version_info[:2]) / "site-packages" / "runwarden" / "py.typed"
    assert typed.exists()


def test_the_package_is_typed_strictly():
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--python-version", "3.9",
                              "--cache-dir=/dev/null", "runwarden"],
                             capture_output=True, text=True, cwd=SOURCE, timeout=300)
    if "No module named mypy" in checked.stderr:
        pytest.skip("mypy is not installed (Debian: mypy)")
    assert checked.returncode == 0, checked.stdout + checked.stderr
