"""What the Python client's tests run: the monitor, its launcher and the job
fixture of the build, named by the environment (ctest sets it) or found in
the build directory beside the source tree."""

from __future__ import annotations

import os
import secrets
import sys
from dataclasses import dataclass
from typing import Iterator

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import runwarden as rw  # noqa: E402

BUILD = os.path.join(os.path.dirname(os.path.dirname(HERE)), "build")


@dataclass
class Setup:
    monitor: str
    launcher: str
    job: str
    dir: str

    def command(self, *program: str) -> rw.JobCommand:
        """A command for PROGRAM with the files of a run in the test's own
        directory and a fresh identifier."""
        command = (rw.JobCommand().launcher(self.launcher).exit_file(self.path("exit"))
                   .trace(self.path("trace")).job_id(secrets.token_hex(16)))
        if os.geteuid() == 0:
            command.allow_root()
        if program:
            command.executable(program[0]).args(program[1:])
        return command

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)


@pytest.fixture
def setup(tmp_path) -> Iterator[Setup]:
    paths = [os.environ.get("RUNWARDEN_BIN", os.path.join(BUILD, "runwarden")),
             os.environ.get("RUNWARDEN_LAUNCHER_BIN", os.path.join(BUILD, "runwarden-launcher")),
             os.environ.get("FIXTURE_JOB", os.path.join(BUILD, "tests", "fixtures", "job"))]
    for path in paths:
        if not os.access(path, os.X_OK):
            pytest.fail("%s is not built (make build, or set RUNWARDEN_BIN, RUNWARDEN_LAUNCHER_BIN "
                        "and FIXTURE_JOB)" % path)
    yield Setup(paths[0], paths[1], paths[2], str(tmp_path))
