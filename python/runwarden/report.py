"""Reading the exit property file, strictly.

A report is a block of ``KEY=VALUE`` lines, each ended by a line feed, and
behind it the rest of the monitor's reservation: ``#`` characters without a
line feed. ``parse_report`` accepts exactly what the monitor writes: the
outcome's lines in their fixed order (for a job that ran, then the
monitor's failure after its start, if any), then ``JOB_REPORT_VERSION`` and
the account of the run. A repeated key, a number with anything around it, a
zero byte, a key of the outcome block or of a version-1 report that is not
known, or anything else out of shape raises ``ReportError``; keys after
``JOB_REPORT_VERSION`` of a later version are kept in ``extra``.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from .errors import ReportError

#: The report version this reader knows all keys of.
KNOWN_VERSION = 1

_KEY = re.compile(r"[A-Z][A-Z0-9_]*\Z")
_NUMBER = re.compile(r"-?(0|[1-9][0-9]*)\Z")
_DESTINATION = re.compile(r"JOB_DESTINATION_([1-9][0-9]*)\Z")

_COUNTERS = ("JOB_MEM_LIMIT", "JOB_OOM_KILLS", "JOB_OOM_KILLED", "JOB_MEM_MAX_HITS",
             "JOB_MEM_HIGH_HITS", "JOB_PIDS_MAX_HITS", "JOB_CPU_THROTTLED_TIME",
             "JOB_IO_READ_BYTES", "JOB_IO_WRITE_BYTES")
_ACCOUNT = ("JOB_PID", "JOB_START_TIME", "JOB_END_TIME", "JOB_ELAPSED_MS", "JOB_CANCEL_CAUSE",
            "JOB_CANCEL_KILLED", "JOB_CANCEL_SIGNAL", "JOB_CANCEL_EXIT_CODE", "JOB_DESTINATIONS")
_NUMERIC = {"JOB_SIGNAL", "JOB_EXIT_CODE", "JOB_ELAPSED_TIME", "JOB_CPU_USAGE", "JOB_MEM_USAGE",
            "JOB_MON_ERROR", "JOB_MON_REASON", "JOB_REPORT_VERSION", "JOB_PID", "JOB_START_TIME",
            "JOB_END_TIME", "JOB_ELAPSED_MS", "JOB_CANCEL_SIGNAL", "JOB_CANCEL_EXIT_CODE",
            "JOB_DESTINATIONS"} | (set(_COUNTERS) - {"JOB_OOM_KILLED"})
_BOOLEAN = {"JOB_ABEND", "JOB_OOM_KILLED", "JOB_CANCEL_KILLED"}
_STATES = ("complete", "given_up", "undelivered", "direct")


@dataclass(frozen=True)
class Destination:
    """One ``JOB_DESTINATION_i`` line: what reached one output destination."""

    stream: str      # output, error or combined
    kind: str        # file or csock
    bytes: int       # delivered; -1 for one the job writes itself
    state: str       # complete, given_up, undelivered or direct
    errno: int       # the last failure's error number when given up
    target: str      # the path or host:port, bytes outside ASCII as \xHH


@dataclass(frozen=True)
class Report:
    """A valid report. ``entries`` holds every line in file order."""

    entries: Tuple[Tuple[str, str], ...]
    version: int
    padding: int
    extra: Tuple[Tuple[str, str], ...] = ()
    destinations: Tuple[Destination, ...] = ()
    _index: Dict[str, str] = field(default_factory=dict, compare=False, repr=False)

    def get(self, key: str) -> Optional[str]:
        return self._index.get(key)

    def number(self, key: str) -> Optional[int]:
        value = self._index.get(key)
        return None if value is None else int(value)

    @property
    def job_run(self) -> bool:
        return self._index["JOB_RUN"] == "true"

    @property
    def status(self) -> Optional[str]:
        """ok, canceled or unknown when the job ran; None otherwise."""
        return self._index.get("JOB_STATUS")

    @property
    def abend(self) -> bool:
        return self._index.get("JOB_ABEND") == "true"

    @property
    def exit_code(self) -> Optional[int]:
        return self.number("JOB_EXIT_CODE")

    @property
    def signal(self) -> Optional[int]:
        return self.number("JOB_SIGNAL")

    @property
    def mon_error(self) -> Optional[int]:
        return self.number("JOB_MON_ERROR")

    @property
    def mon_error_name(self) -> Optional[str]:
        return self._index.get("JOB_MON_ERROR_DESCRIPTION")

    @property
    def reason(self) -> Optional[int]:
        return self.number("JOB_MON_REASON")

    @property
    def reason_description(self) -> Optional[str]:
        return self._index.get("JOB_MON_REASON_DESCRIPTION")

    @property
    def pid(self) -> Optional[int]:
        return self.number("JOB_PID")

    @property
    def monitor_failed(self) -> bool:
        """The monitor failed: before the job (``job_run`` false) or after
        its start (what it relayed may be incomplete)."""
        return "JOB_MON_ERROR" in self._index

    @property
    def succeeded(self) -> bool:
        """The job ran, exited with 0, the monitor did not fail, and every
        byte reached every destination: the one verdict of success."""
        return (self.status == "ok" and self.exit_code == 0 and not self.monitor_failed and
                all(d.state in ("complete", "direct") for d in self.destinations))


def _failure_keys(lines: List[Tuple[str, str]], at: int) -> List[str]:
    """The monitor's failure at line index ``at``: its code and name, and the
    reason's two lines when they follow."""
    keys = ["JOB_MON_ERROR", "JOB_MON_ERROR_DESCRIPTION"]
    if len(lines) > at + 2 and lines[at + 2][0] == "JOB_MON_REASON":
        keys += ["JOB_MON_REASON", "JOB_MON_REASON_DESCRIPTION"]
    return keys


def _outcome_keys(lines: List[Tuple[str, str]]) -> List[str]:
    """The fixed leading keys of the report's outcome, from its first values
    (the cgroup's counters of a job that ran are not among them)."""
    values = dict(lines[:3])
    run = values.get("JOB_RUN")
    if run == "false":
        return ["JOB_RUN"] + _failure_keys(lines, 1)
    if run != "true":
        raise ReportError("the first line is not JOB_RUN=true or JOB_RUN=false", 1)
    status = values.get("JOB_STATUS")
    if status == "unknown" or (status in ("ok", "canceled") and len(lines) > 2 and
                               lines[2][0] in ("JOB_REPORT_VERSION", "JOB_MON_ERROR")):
        # Without the job's figures: its end is not known further.
        return ["JOB_RUN", "JOB_STATUS"]
    stats = ["JOB_ELAPSED_TIME", "JOB_CPU_USAGE", "JOB_MEM_USAGE"]
    if status == "canceled":
        return ["JOB_RUN", "JOB_STATUS"] + stats
    if status == "ok":
        ended_by = "JOB_SIGNAL" if values.get("JOB_ABEND") == "true" else "JOB_EXIT_CODE"
        return ["JOB_RUN", "JOB_STATUS", "JOB_ABEND", ended_by] + stats
    raise ReportError("JOB_STATUS is not ok, canceled or unknown", 2)


def _check_value(key: str, value: str, number: int) -> None:
    if "\0" in value:
        raise ReportError("%s holds a zero byte" % key, number)
    if key in _NUMERIC and not _NUMBER.match(value):
        raise ReportError("%s is not a decimal number: %r" % (key, value), number)
    if key in _BOOLEAN and value not in ("true", "false"):
        raise ReportError("%s is neither true nor false: %r" % (key, value), number)


def _destination(value: str, number: int) -> Destination:
    parts = value.split(",", 5)
    if (len(parts) != 6 or parts[0] not in ("output", "error", "combined") or
            parts[1] not in ("file", "csock") or not _NUMBER.match(parts[2]) or
            parts[3] not in _STATES or not _NUMBER.match(parts[4])):
        raise ReportError("a destination line out of shape: %r" % value, number)
    return Destination(parts[0], parts[1], int(parts[2]), parts[3], int(parts[4]), parts[5])


def _split_lines(content: bytes) -> Tuple[List[Tuple[str, str]], int]:
    """The report's lines and the length of the reservation behind them."""
    lines: List[Tuple[str, str]] = []
    start = 0
    while start < len(content) and content[start:start + 1] != b"#":
        end = content.find(b"\n", start)
        if end < 0:
            raise ReportError("the last line has no line feed", len(lines) + 1)
        text = content[start:end].decode("utf-8", "surrogateescape")
        start = end + 1
        key, equals, value = text.partition("=")
        if not equals or not _KEY.match(key):
            raise ReportError("not a KEY=VALUE line: %r" % text, len(lines) + 1)
        lines.append((key, value))
    rest = content[start:]
    if rest.strip(b"#"):
        raise ReportError("bytes other than the reservation's '#' after the report",
                          len(lines) + 1)
    return lines, len(rest)


def parse_report(content: bytes) -> Optional[Report]:
    """The report in ``content``, or None when it holds none (empty, or only
    the reservation's ``#``: the monitor still runs, could not write it, or
    was killed). Raises ``ReportError`` for anything else out of shape."""
    if not content.strip(b"#"):
        return None
    lines, padding = _split_lines(content)
    seen: Dict[str, int] = {}
    for number, (key, value) in enumerate(lines, 1):
        if key in seen:
            raise ReportError("%s repeats the key of line %d" % (key, seen[key]), number)
        seen[key] = number
        _check_value(key, value, number)
    leading = _outcome_keys(lines)
    for number, key in enumerate(leading, 1):
        if number > len(lines) or lines[number - 1][0] != key:
            raise ReportError("the outcome's line %d is not %s" % (number, key), number)
    at = len(leading)
    while at < len(lines) and lines[at][0] in _COUNTERS:
        at += 1
    if lines[0][1] == "true" and at < len(lines) and lines[at][0] == "JOB_MON_ERROR":
        # The monitor failed after the job was started.
        for key in _failure_keys(lines, at):
            if at >= len(lines) or lines[at][0] != key:
                raise ReportError("%s where %s belongs" %
                                  (lines[at][0] if at < len(lines) else "the end", key), at + 1)
            at += 1
    if at >= len(lines) or lines[at][0] != "JOB_REPORT_VERSION":
        raise ReportError("%s where JOB_REPORT_VERSION belongs" %
                          (lines[at][0] if at < len(lines) else "the end"), at + 1)
    version = int(lines[at][1])
    if version < 1:
        raise ReportError("JOB_REPORT_VERSION is below 1", at + 1)
    extra: List[Tuple[str, str]] = []
    destinations: List[Destination] = []
    for number, (key, value) in enumerate(lines[at + 1:], at + 2):
        match = _DESTINATION.match(key)
        if match:
            destinations.append(_destination(value, number))
            if int(match.group(1)) != len(destinations):
                raise ReportError("%s out of order" % key, number)
        elif key not in _ACCOUNT:
            if version <= KNOWN_VERSION:
                raise ReportError("%s is no key of a version %d report" % (key, version), number)
            extra.append((key, value))
    declared = seen.get("JOB_DESTINATIONS")
    if (0 if declared is None else int(lines[declared - 1][1])) != len(destinations):
        raise ReportError("JOB_DESTINATIONS does not count the destination lines")
    return Report(entries=tuple(lines), version=version, padding=padding, extra=tuple(extra),
                  destinations=tuple(destinations), _index=dict(lines))


def read_report(path: str) -> Optional[Report]:
    """``parse_report`` of the file at ``path``; ``OSError`` when it cannot
    be read."""
    with open(path, "rb") as f:
        return parse_report(f.read())
