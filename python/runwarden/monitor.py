"""Starting a monitor, reading its notification, waiting for its end."""

from __future__ import annotations

import os
import select
import signal
import time
from dataclasses import dataclass
from typing import Dict, List, Mapping, Optional, Sequence, Tuple

from .command import JobCommand
from .errors import ProtocolError, ProtocolFailure


@dataclass(frozen=True)
class Notification:
    """Where the monitor's control socket listens: the two lines it prints
    on its standard output once the job has started."""

    port: int
    address: str


def _deadline(timeout: Optional[float]) -> Optional[float]:
    return None if timeout is None else time.monotonic() + timeout


def _left(deadline: Optional[float]) -> Optional[float]:
    return None if deadline is None else max(0.0, deadline - time.monotonic())


def _parse_notification(data: bytes) -> Optional[Notification]:
    """The notification at the front of ``data``; None while incomplete.
    Raises ProtocolError when it cannot be one."""
    lines = data.split(b"\n", 2)
    if len(lines) < 3:
        if len(lines) == 2 and not (lines[0].isdigit() and len(lines[0]) <= 5):
            raise ProtocolError(ProtocolFailure.MALFORMED_NOTIFICATION, repr(data[:64]))
        return None
    port, address = lines[0], lines[1]
    if not (port.isdigit() and len(port) <= 5 and 0 < int(port) < 65536 and address and
            all(c in b"0123456789abcdefABCDEF.:" for c in address)):
        raise ProtocolError(ProtocolFailure.MALFORMED_NOTIFICATION, repr(data[:64]))
    return Notification(int(port), address.decode("ascii"))


class Monitor:
    """One running monitor started by this process.

    ``fileno()`` is a descriptor that becomes readable when the monitor ends
    (a pidfd); ``poll_end()`` then reaps it without blocking. Where the
    kernel has no pidfd (before Linux 5.3), ``fileno()`` is None and the
    waits poll ``waitpid`` instead. A monitor another part of the program
    reaped (a SIGCHLD handler, a subreaper) is seen as ended, with
    ``reaped_elsewhere`` set and no status.

    Leaving a ``with`` block kills a monitor that still runs (SIGKILL to the
    monitor alone: with a cgroup its keeper ends the job) and reaps it;
    ``detach()`` forgets the monitor without killing it.
    """

    def __init__(self, pid: int, stdout_fd: int) -> None:
        self.pid = pid
        self._stdout: Optional[int] = stdout_fd
        self._stdout_eof = False
        self._noted = False
        self._buffer = b""
        self.status: Optional[int] = None
        self.reaped_elsewhere = False
        self._detached = False
        self._pidfd: Optional[int] = None
        if hasattr(os, "pidfd_open"):
            try:
                self._pidfd = os.pidfd_open(pid)
            except OSError:
                self._pidfd = None

    # ------------------------------------------------------------ start
    @classmethod
    def start(cls, binary: str, command: JobCommand, *, arguments_mode: bool = False,
              stderr_path: Optional[str] = None, environment: Optional[Mapping[str, str]] = None,
              stream_timeout: float = 10.0) -> "Monitor":
        """Starts ``binary`` with the command on its standard input (or, with
        ``arguments_mode``, as its arguments, where every local user sees
        them). A binary that cannot be executed raises its ``OSError``
        (``FileNotFoundError``, ``PermissionError``...) here."""
        if arguments_mode:
            return cls.start_raw(binary, command.arguments(), None, stderr_path=stderr_path,
                                 environment=environment)
        return cls.start_raw(binary, [], command.command_stream(), stderr_path=stderr_path,
                             environment=environment, stream_timeout=stream_timeout)

    @classmethod
    def start_raw(cls, binary: str, arguments: Sequence[str], stdin_bytes: Optional[bytes], *,
                  stderr_path: Optional[str] = None, environment: Optional[Mapping[str, str]] = None,
                  stream_timeout: float = 10.0) -> "Monitor":
        """Starts ``binary`` with exactly these arguments and, when given,
        these bytes on its standard input (else /dev/null)."""
        env: Dict[str, str] = dict(os.environ if environment is None else environment)
        out_read, out_write = os.pipe()
        fds: List[int] = [out_read, out_write]
        try:
            if stdin_bytes is None:
                stdin_fd = os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC)
                fds.append(stdin_fd)
                in_write = None
            else:
                stdin_fd, in_write = os.pipe()
                fds += [stdin_fd, in_write]
            actions = _close_inherited() + [(os.POSIX_SPAWN_DUP2, stdin_fd, 0),
                                            (os.POSIX_SPAWN_DUP2, out_write, 1)]
            if stderr_path is not None:
                err_fd = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
                fds.append(err_fd)
                actions.append((os.POSIX_SPAWN_DUP2, err_fd, 2))
            # The monitor starts with default signal handling and an empty
            # mask, whatever this interpreter changed (it ignores SIGPIPE).
            defaults = set(signal.valid_signals()) - {signal.SIGKILL, signal.SIGSTOP}
            pid = os.posix_spawn(binary, [binary] + list(arguments), env, file_actions=actions,
                                 setsigdef=defaults, setsigmask=())
        except BaseException:
            for fd in fds:
                os.close(fd)
            raise
        for fd in fds:
            if fd not in (out_read, in_write):
                os.close(fd)
        monitor = cls(pid, out_read)
        if in_write is not None and stdin_bytes is not None:
            try:
                _write_all(in_write, stdin_bytes, stream_timeout)
            except BaseException:
                monitor.close()
                raise
        return monitor

    # ------------------------------------------------------------ notification
    def stdout_fileno(self) -> Optional[int]:
        """The monitor's standard output, for a poll loop; None once closed."""
        return self._stdout

    def _fill(self, timeout: Optional[float]) -> None:
        if self._stdout is None or self._stdout_eof:
            return
        ready, _, _ = select.select([self._stdout], [], [], timeout)
        if not ready:
            return
        data = os.read(self._stdout, 65536)
        if data:
            self._buffer += data
        else:
            self._stdout_eof = True

    def read_notification(self, timeout: Optional[float]) -> Optional[Notification]:
        """Waits for the notification. None when standard output ended
        without one: the monitor failed before the job started (its report
        says why). Raises TimeoutError or ProtocolError."""
        deadline = _deadline(timeout)
        while True:
            note = self.poll_notification()
            if note is not None or self._stdout_eof:
                return note
            left = _left(deadline)
            if left == 0:
                raise TimeoutError("no notification within %.3f s" % timeout)  # type: ignore[str-format]
            self._fill(left)

    def poll_notification(self) -> Optional[Notification]:
        """What standard output holds now, without blocking: the
        notification once both lines are there, else None
        (``notification_failed`` tells whether it can still come)."""
        while True:
            note = _parse_notification(self._buffer)
            if note is not None:
                end = self._buffer.index(b"\n", self._buffer.index(b"\n") + 1)
                self._buffer = self._buffer[end + 1:]
                self._noted = True
                return note
            if self._stdout_eof or self._stdout is None:
                return None
            before = len(self._buffer)
            self._fill(0)
            if len(self._buffer) == before:
                return None

    @property
    def notification_failed(self) -> bool:
        """Standard output ended before a whole notification."""
        return self._stdout_eof and not self._noted

    # ------------------------------------------------------------ end
    def fileno(self) -> Optional[int]:
        """A descriptor readable once the monitor has ended (a pidfd), or
        None where the kernel has none."""
        return self._pidfd

    def poll_end(self) -> bool:
        """Reaps the monitor if it has ended, without blocking; True once it
        has ended (``status`` then holds its wait status, or
        ``reaped_elsewhere`` is set)."""
        if self.status is not None or self.reaped_elsewhere:
            return True
        if self._detached:
            raise ValueError("the monitor was detached")
        try:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
        except ChildProcessError:
            # Someone else reaped it: it has ended, its status is theirs.
            self.reaped_elsewhere = True
            self._close_pidfd()
            return True
        if pid == 0:
            return False
        self.status = status
        self._close_pidfd()
        return True

    def wait(self, timeout: Optional[float]) -> bool:
        """Waits until the monitor has ended; False when the timeout passed
        first."""
        deadline = _deadline(timeout)
        pause = 0.001
        while not self.poll_end():
            left = _left(deadline)
            if left == 0:
                return False
            if self._pidfd is not None:
                select.select([self._pidfd], [], [], left)
            else:
                time.sleep(pause if left is None else min(pause, left))
                pause = min(pause * 2, 0.05)
        return True

    @property
    def exit_status(self) -> Optional[int]:
        """The monitor's exit status, when it exited (None if killed or not
        reaped here)."""
        if self.status is None or not os.WIFEXITED(self.status):
            return None
        return os.WEXITSTATUS(self.status)

    @property
    def running(self) -> bool:
        return not self.poll_end()

    def send_signal(self, number: int) -> None:
        """Signals the monitor (through its pidfd where there is one, so
        that a process that later got the same pid is never hit)."""
        if self.status is not None or self.reaped_elsewhere or self._detached:
            return
        if self._pidfd is not None and hasattr(signal, "pidfd_send_signal"):
            try:
                signal.pidfd_send_signal(self._pidfd, number)
            except ProcessLookupError:
                pass
        else:
            try:
                os.kill(self.pid, number)
            except ProcessLookupError:
                pass

    def kill(self) -> None:
        self.send_signal(signal.SIGKILL)

    def detach(self) -> int:
        """Forgets the monitor without killing it; returns its pid. It runs
        on (its lease ends an abandoned job) and can be reattached from its
        control file or notification."""
        self._detached = True
        self._close_pidfd()
        self._close_stdout()
        return self.pid

    def close(self) -> None:
        """Kills (SIGKILL, the monitor alone) and reaps a monitor that still
        runs, unless detached; closes the descriptors."""
        if not self._detached and not self.poll_end():
            self.kill()
            self.wait(None)
        self._close_pidfd()
        self._close_stdout()

    def _close_pidfd(self) -> None:
        if self._pidfd is not None:
            os.close(self._pidfd)
            self._pidfd = None

    def _close_stdout(self) -> None:
        if self._stdout is not None:
            os.close(self._stdout)
            self._stdout = None

    def __enter__(self) -> "Monitor":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _close_inherited() -> List[Tuple[int, int]]:
    """Spawn actions that close every inheritable descriptor above 2 of this
    process in the child: nothing of the caller but 0, 1 and 2 reaches the
    monitor. (Descriptors Python opens are not inheritable; these are the
    ones a caller or a library made so.)"""
    actions: List[Tuple[int, int]] = []
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        try:
            if fd > 2 and os.get_inheritable(fd):
                actions.append((os.POSIX_SPAWN_CLOSE, fd))
        except OSError:
            continue  # the directory's own descriptor, closed by now
    return actions


def _write_all(fd: int, data: bytes, timeout: float) -> None:
    """Writes the command stream into the monitor's standard input and
    closes it. A monitor that ends without reading it is no error here
    (it fails the run, and its exit status says why)."""
    deadline = time.monotonic() + timeout
    os.set_blocking(fd, False)
    view = memoryview(data)
    try:
        while view:
            try:
                view = view[os.write(fd, view):]
            except BlockingIOError:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("the monitor did not read its command stream within %.0f s" % timeout)
                select.select([], [fd], [], left)
            except BrokenPipeError:
                return
    finally:
        os.close(fd)
