"""The monitor's control file (-w) and taking a run over again.

The file holds four lines, ``CONTROL_PORT``, ``CONTROL_ADDRESS``,
``MONITOR_PID`` and ``MONITOR_START`` (the monitor's start time in clock
ticks after boot, field 22 of /proc/PID/stat). Before anything is sent to
the port, ``verify`` checks that the process is still the one that wrote
the file and that it holds the listening socket: a dead monitor's port may
have been taken by anyone.
"""

from __future__ import annotations

import ipaddress
import os
import re
from dataclasses import dataclass
from typing import Optional, Set

from .control import ControlConnection, attach
from .errors import MonitorGone, ProtocolError, ProtocolFailure
from .monitor import Notification

_DECIMAL = re.compile(r"(0|[1-9][0-9]*)\Z")
_KEYS = ("CONTROL_PORT", "CONTROL_ADDRESS", "MONITOR_PID", "MONITOR_START")


@dataclass(frozen=True)
class ControlFile:
    port: int
    address: str
    monitor_pid: int
    monitor_start: int

    @property
    def notification(self) -> Notification:
        return Notification(self.port, self.address)


def parse_control_file(content: bytes) -> Optional[ControlFile]:
    """The control file's record; None when it does not hold the four lines
    whole (the monitor failed before its socket listened, or still writes)."""
    lines = content.split(b"\n")
    if len(lines) < 5:
        return None
    values = {}
    for key, line in zip(_KEYS, lines):
        name, equals, value = line.decode("ascii", "replace").partition("=")
        if name != key or not equals:
            return None
        values[key] = value
    for key in ("CONTROL_PORT", "MONITOR_PID", "MONITOR_START"):
        if not _DECIMAL.match(values[key]):
            return None
    try:
        ipaddress.ip_address(values["CONTROL_ADDRESS"])
    except ValueError:
        return None
    port = int(values["CONTROL_PORT"])
    if not 0 < port < 65536 or int(values["MONITOR_PID"]) <= 0:
        return None
    return ControlFile(port, values["CONTROL_ADDRESS"], int(values["MONITOR_PID"]),
                       int(values["MONITOR_START"]))


def read_control_file(path: str) -> Optional[ControlFile]:
    """``parse_control_file`` of the file at ``path`` (None when it is
    missing too)."""
    try:
        with open(path, "rb") as f:
            return parse_control_file(f.read())
    except FileNotFoundError:
        return None


def process_start_time(pid: int) -> Optional[int]:
    """Field 22 of /proc/PID/stat; None when the process does not exist."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    # The command name may hold blanks and parentheses.
    fields = stat[stat.rindex(b")") + 2:].split()
    if len(fields) < 20 or fields[0] == b"Z":
        return None
    return int(fields[19])


def _listening_inodes(port: int) -> Set[str]:
    inodes: Set[str] = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state, inode = fields[1], fields[3], fields[9]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        inodes.add(inode)
        except FileNotFoundError:
            continue
    return inodes


def verify(record: ControlFile) -> None:
    """Raises ``MonitorGone`` when the recorded monitor no longer runs, and
    ``ProtocolError`` (NOT_THE_MONITOR) when it runs but does not hold the
    listening socket of the port. ``PermissionError`` when its descriptors
    cannot be looked at (another user's monitor, without root)."""
    start = process_start_time(record.monitor_pid)
    if start is None or (record.monitor_start != 0 and start != record.monitor_start):
        raise MonitorGone("the monitor (pid %d) no longer runs" % record.monitor_pid)
    wanted = {"socket:[%s]" % inode for inode in _listening_inodes(record.port)}
    directory = "/proc/%d/fd" % record.monitor_pid
    for name in os.listdir(directory):
        try:
            if os.readlink(os.path.join(directory, name)) in wanted:
                return
        except FileNotFoundError:
            continue
    raise ProtocolError(ProtocolFailure.NOT_THE_MONITOR,
                        "pid %d holds no socket listening on port %d" % (record.monitor_pid, record.port))


def reattach(control_file: str, job_id: str, timeout: float) -> ControlConnection:
    """Takes a run over from its control file: checks the monitor, connects
    and pings. ``MonitorGone`` when the file names no running monitor
    (read the report then)."""
    record = read_control_file(control_file)
    if record is None:
        raise MonitorGone("%s names no monitor" % control_file)
    verify(record)
    return attach(record.address, record.port, job_id, timeout)
