"""Client of runwarden: build a job's command, start a monitor with it,
follow the run over the control socket and read its report.

The rule for errors is in ``runwarden.errors``; the asyncio forms of the
waits are in ``runwarden.aio``.
"""

from .command import JobCommand, Opener, file_target, socket_target
from .control import ControlConnection, JobStatus, attach, parse_status_line
from .controlfile import (ControlFile, parse_control_file, process_start_time, read_control_file,
                          reattach, verify)
from .errors import (CommandError, MonitorGone, ProtocolError, ProtocolFailure, ReportError,
                     RunwardenError)
from .monitor import Monitor, Notification
from .report import KNOWN_VERSION, Destination, Report, parse_report, read_report

__version__ = "0.1.0"

__all__ = [
    "CommandError", "ControlConnection", "ControlFile", "Destination", "JobCommand", "JobStatus",
    "KNOWN_VERSION", "Monitor", "MonitorGone", "Notification", "Opener", "ProtocolError",
    "ProtocolFailure", "Report", "ReportError", "RunwardenError", "attach", "file_target",
    "parse_control_file", "parse_report", "parse_status_line", "process_start_time",
    "read_control_file", "read_report", "reattach", "socket_target", "verify",
]
