"""The errors of the client, one rule for all of it.

A call either returns its result or raises:

* ``OSError`` (with ``errno``) for every failure of the operating system,
  as Python raises it: ``FileNotFoundError`` or ``PermissionError`` for a
  monitor binary that cannot be executed, ``ConnectionRefusedError`` for a
  control socket nobody listens on, and so on;
* ``TimeoutError`` when a call's timeout passed first;
* ``ProtocolError`` when the monitor (or whoever answered) broke the
  protocol or closed the connection: its ``code`` says which;
* ``ReportError`` for an exit property file that holds no valid report;
* ``CommandError`` for a command that cannot be sent.

What a monitor may legitimately do (fail before the job, end, write a
report of a failed run) is a result, not an error.
"""

from __future__ import annotations

import enum
from typing import Optional


class RunwardenError(Exception):
    """The base of the client's own errors."""


class CommandError(RunwardenError, ValueError):
    """A command that cannot travel in the chosen form."""


class ProtocolFailure(enum.Enum):
    """Why a control-protocol exchange failed."""

    PING_REFUSED = "the monitor closed the connection instead of answering the ping"
    CLOSED = "the monitor closed the connection"
    MALFORMED_REPLY = "the reply is not one the protocol allows"
    MALFORMED_NOTIFICATION = "the monitor's standard output is not a notification"
    NOT_THE_MONITOR = "the process that listens there is not the run's monitor"


class ProtocolError(RunwardenError):
    """A protocol failure; ``code`` is a ``ProtocolFailure``."""

    def __init__(self, code: ProtocolFailure, detail: Optional[str] = None) -> None:
        self.code = code
        self.detail = detail
        message = code.value if detail is None else "%s: %s" % (code.value, detail)
        super().__init__(message)


class ReportError(RunwardenError, ValueError):
    """An exit property file that does not hold a valid report."""

    def __init__(self, message: str, line: Optional[int] = None) -> None:
        self.line = line
        super().__init__(message if line is None else "line %d: %s" % (line, message))


class MonitorGone(RunwardenError):
    """The run's monitor no longer runs (found on reattaching)."""
