"""The agent's end of the control socket."""

from __future__ import annotations

import re
import socket
import time
from dataclasses import dataclass
from typing import List, Optional, Tuple

from .errors import ProtocolError, ProtocolFailure

_STATUS_WORD = re.compile(r"([a-z_0-9]+)=(.*)\Z")
_NUMBER = re.compile(r"-?[0-9]+\Z")
#: The longest reply line read.
REPLY_LIMIT = 65536

@dataclass(frozen=True)
class JobStatus:
    """The monitor's answer to ZOR_MON_STATUS."""

    state: str                           # running, grace or ended
    values: Tuple[Tuple[str, int], ...]  # pid, elapsed_ms, grace_*, lease_left_ms, cpu_ms, memory_kb...
    flags: Tuple[str, ...]               # bare words ("draining")
    texts: Tuple[Tuple[str, str], ...] = ()  # words whose value is no number: dest1=..., cgroup=...

    def get(self, key: str) -> Optional[int]:
        for k, v in self.values:
            if k == key:
                return v
        return None

    def text(self, key: str) -> Optional[str]:
        for k, v in self.texts:
            if k == key:
                return v
        return None

def parse_status_line(line: str) -> JobStatus:
    """One status reply without its line feed. Raises ProtocolError
    (MALFORMED_REPLY) when it is none."""
    words = line.split(" ")
    if len(words) < 2 or words[0] != "ZOR_MON_STATUS" or words[1] not in ("running", "grace", "ended"):
        raise ProtocolError(ProtocolFailure.MALFORMED_REPLY, repr(line[:80]))
    values: List[Tuple[str, int]] = []
    flags: List[str] = []
    texts: List[Tuple[str, str]] = []
    for word in words[2:]:
        if "=" in word:
            match = _STATUS_WORD.match(word)
            if not match:
                raise ProtocolError(ProtocolFailure.MALFORMED_REPLY, repr(word))
            if _NUMBER.match(match.group(2)):
                values.append((match.group(1), int(match.group(2))))
            else:
                texts.append((match.group(1), match.group(2)))
        elif word:
            flags.append(word)
        else:
            raise ProtocolError(ProtocolFailure.MALFORMED_REPLY, "an empty word")
    return JobStatus(words[1], tuple(values), tuple(flags), tuple(texts))


def parse_reopen_line(line: str) -> Tuple[int, int]:
    """A reopen reply without its line feed: the counts of the files
    reopened and of those that could not be."""
    match = re.match(r"ZOR_MON_REOPEN reopened=([0-9]+) failed=([0-9]+)\Z", line)
    if not match:
        raise ProtocolError(ProtocolFailure.MALFORMED_REPLY, repr(line[:80]))
    return int(match.group(1)), int(match.group(2))

def _left(deadline: float) -> float:
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError("the monitor did not answer in time")
    return left

class ControlConnection:
    """One connection to a monitor's control socket. Every call that waits
    takes a timeout in seconds."""

    def __init__(self, sock: socket.socket) -> None:
        self._sock = sock
        self._pending = b""

    @classmethod
    def connect(cls, address: str, port: int, timeout: float) -> "ControlConnection":
        """Connects to a numeric address; ``ConnectionRefusedError`` (an
        ``OSError``) when nobody listens, ``TimeoutError``."""
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            sock.settimeout(timeout)
            try:
                sock.connect((address, port))
            except socket.timeout:
                raise TimeoutError("no connection to %s port %d within %.3f s" % (address, port, timeout))
        except BaseException:
            sock.close()
            raise
        return cls(sock)

    def fileno(self) -> int:
        return self._sock.fileno()

    @property
    def socket(self) -> socket.socket:
        return self._sock

    def send(self, data: bytes, timeout: float = 5.0) -> None:
        deadline = time.monotonic() + timeout
        view = memoryview(data)
        while view:
            self._sock.settimeout(_left(deadline))
            try:
                view = view[self._sock.send(view):]
            except socket.timeout:
                raise TimeoutError("the monitor took no command within %.3f s" % timeout)
            except (BrokenPipeError, ConnectionResetError):
                raise ProtocolError(ProtocolFailure.CLOSED)

    def _read_line(self, deadline: float, limit: int) -> Optional[bytes]:
        """The next line without its line feed; None when the monitor
        closed first."""
        while b"\n" not in self._pending:
            if len(self._pending) > limit:
                raise ProtocolError(ProtocolFailure.MALFORMED_REPLY, "a reply longer than %d bytes" % limit)
            self._sock.settimeout(_left(deadline))
            try:
                data = self._sock.recv(4096)
            except socket.timeout:
                raise TimeoutError("the monitor did not answer in time")
            except ConnectionResetError:
                data = b""
            if not data:
                return None
            self._pending += data
        line, _, self._pending = self._pending.partition(b"\n")
        return line

    def ping(self, job_id: str, timeout: float) -> None:
        """Authenticates (and renews the lease). ProtocolError
        PING_REFUSED when the monitor closes instead of answering,
        MALFORMED_REPLY for any other answer."""
        deadline = time.monotonic() + timeout
        expected = job_id.encode()
        self.send(b"ZOR_MON_PING" + expected + b"\n", timeout)
        line = self._read_line(deadline, len(expected) + 1)
        if line is None:
            raise ProtocolError(ProtocolFailure.PING_REFUSED)
        if line != expected:
            raise ProtocolError(ProtocolFailure.MALFORMED_REPLY, "the ping came back as %r" % line[:80])

    def keep_alive(self, timeout: float = 5.0) -> None:
        self.send(b"ZOR_MON_NOP\n", timeout)

    def cancel(self, timeout: float = 5.0, signaled: bool = False) -> None:
        """Cancels the job; ``signaled``: it has had its SIGTERM already (sent
        to every process of the job), and the grace starts without another."""
        self.send(b"ZOR_MON_CANCEL_JOB_SIGNALED\n" if signaled else b"ZOR_MON_CANCEL_JOB\n", timeout)

    def signal_job(self, number: int, timeout: float = 5.0) -> None:
        """Delivers signal ``number`` to the job as it is."""
        if not 0 < number < 1000:
            raise ValueError("no signal number: %d" % number)
        self.send(b"ZOR_MON_SIGNAL_JOB%d\n" % number, timeout)

    def _ask(self, command: bytes, timeout: float) -> str:
        """Sends a command that the monitor answers with one line: the line."""
        deadline = time.monotonic() + timeout
        self.send(command, timeout)
        line = self._read_line(deadline, REPLY_LIMIT)
        if line is None:
            raise ProtocolError(ProtocolFailure.CLOSED, "no reply to %s" % command.decode().strip())
        return line.decode("utf-8", "replace")

    def status(self, timeout: float) -> JobStatus:
        """How the job stands (read-only: the lease is not renewed)."""
        return parse_status_line(self._ask(b"ZOR_MON_STATUS\n", timeout))

    def reopen(self, timeout: float) -> Tuple[int, int]:
        """Has the monitor open every file destination again by its path
        (after a rotation done outside; renews the lease): the counts of
        the files reopened and of those that could not be."""
        return parse_reopen_line(self._ask(b"ZOR_MON_REOPEN\n", timeout))

    def wait_closed(self, timeout: float) -> None:
        """Waits for the monitor to close the connection (every connection
        sees end of file when the monitor ends); TimeoutError first."""
        deadline = time.monotonic() + timeout
        while True:
            self._sock.settimeout(_left(deadline))
            try:
                if not self._sock.recv(65536):
                    return
            except socket.timeout:
                raise TimeoutError("the monitor did not end within %.3f s" % timeout)
            except ConnectionResetError:
                return

    def close(self) -> None:
        self._sock.close()

    def __enter__(self) -> "ControlConnection":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

def attach(address: str, port: int, job_id: str, timeout: float) -> ControlConnection:
    """Connects and pings within one timeout: an authenticated connection."""
    deadline = time.monotonic() + timeout
    connection = ControlConnection.connect(address, port, timeout)
    try:
        connection.ping(job_id, _left(deadline))
    except BaseException:
        connection.close()
        raise
    return connection
