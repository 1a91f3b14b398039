"""The waits of the client for an asyncio loop: the notification, the
monitor's end and the control protocol, each driven by the loop's readiness
callbacks (no thread, no polling timer where the kernel has pidfds)."""

from __future__ import annotations

import asyncio
from typing import Optional

from typing import Tuple

from .control import REPLY_LIMIT, JobStatus, parse_reopen_line, parse_status_line
from .errors import ProtocolError, ProtocolFailure
from .monitor import Monitor, Notification


async def _readable(fd: int) -> None:
    loop = asyncio.get_running_loop()
    ready: "asyncio.Future[None]" = loop.create_future()

    def wake() -> None:
        if not ready.done():
            ready.set_result(None)

    loop.add_reader(fd, wake)
    try:
        await ready
    finally:
        loop.remove_reader(fd)


async def _notification(monitor: Monitor) -> Optional[Notification]:
    while True:
        note = monitor.poll_notification()
        if note is not None or monitor.notification_failed:
            return note
        fd = monitor.stdout_fileno()
        if fd is None:
            return None
        await _readable(fd)


async def read_notification(monitor: Monitor, timeout: Optional[float]) -> Optional[Notification]:
    """As ``Monitor.read_notification``: None when the monitor failed before
    the job started; TimeoutError, ProtocolError."""
    try:
        return await asyncio.wait_for(_notification(monitor), timeout)
    except asyncio.TimeoutError:
        raise TimeoutError("no notification within %s s" % timeout) from None


async def _end(monitor: Monitor) -> None:
    pause = 0.001
    while not monitor.poll_end():
        fd = monitor.fileno()
        if fd is not None:
            await _readable(fd)
        else:
            # No pidfd on this kernel: poll waitpid, backing off to 50 ms.
            await asyncio.sleep(pause)
            pause = min(pause * 2, 0.05)


async def wait(monitor: Monitor, timeout: Optional[float]) -> bool:
    """As ``Monitor.wait``: False when the timeout passed first."""
    try:
        await asyncio.wait_for(_end(monitor), timeout)
        return True
    except asyncio.TimeoutError:
        return False


class AsyncControlConnection:
    """A control connection on asyncio streams; every call takes a timeout
    in seconds and raises as ``ControlConnection`` does."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._reader = reader
        self._writer = writer

    @classmethod
    async def connect(cls, address: str, port: int, timeout: float) -> "AsyncControlConnection":
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(address, port, limit=REPLY_LIMIT + 2), timeout)
        except asyncio.TimeoutError:
            raise TimeoutError("no connection to %s port %d within %s s" % (address, port, timeout)) from None
        return cls(reader, writer)

    async def _send(self, data: bytes, timeout: float) -> None:
        self._writer.write(data)
        try:
            await asyncio.wait_for(self._writer.drain(), timeout)
        except asyncio.TimeoutError:
            raise TimeoutError("the monitor took no command within %s s" % timeout) from None
        except (BrokenPipeError, ConnectionResetError):
            raise ProtocolError(ProtocolFailure.CLOSED) from None

    async def _line(self, timeout: float, limit: int) -> Optional[bytes]:
        try:
            line = await asyncio.wait_for(self._reader.readline(), timeout)
        except asyncio.TimeoutError:
            raise TimeoutError("the monitor did not answer in time") from None
        except ConnectionResetError:
            return None
        except ValueError:
            raise ProtocolError(ProtocolFailure.MALFORMED_REPLY, "a reply without end") from None
        if not line.endswith(b"\n"):
            return None
        if len(line) > limit + 1:
            raise ProtocolError(ProtocolFailure.MALFORMED_REPLY, "a reply longer than %d bytes" % limit)
        return line[:-1]

    async def ping(self, job_id: str, timeout: float) -> None:
        expected = job_id.encode()
        await self._send(b"ZOR_MON_PING" + expected + b"\n", timeout)
        line = await self._line(timeout, len(expected))
        if line is None:
            raise ProtocolError(ProtocolFailure.PING_REFUSED)
        if line != expected:
            raise ProtocolError(ProtocolFailure.MALFORMED_REPLY, "the ping came back as %r" % line[:80])

    async def status(self, timeout: float) -> JobStatus:
        await self._send(b"ZOR_MON_STATUS\n", timeout)
        line = await self._line(timeout, REPLY_LIMIT)
        if line is None:
            raise ProtocolError(ProtocolFailure.CLOSED, "no status reply")
        return parse_status_line(line.decode("utf-8", "replace"))

    async def reopen(self, timeout: float) -> Tuple[int, int]:
        await self._send(b"ZOR_MON_REOPEN\n", timeout)
        line = await self._line(timeout, REPLY_LIMIT)
        if line is None:
            raise ProtocolError(ProtocolFailure.CLOSED, "no reopen reply")
        return parse_reopen_line(line.decode("ascii", "replace"))

    async def keep_alive(self, timeout: float = 5.0) -> None:
        await self._send(b"ZOR_MON_NOP\n", timeout)

    async def cancel(self, timeout: float = 5.0, signaled: bool = False) -> None:
        await self._send(b"ZOR_MON_CANCEL_JOB_SIGNALED\n" if signaled else b"ZOR_MON_CANCEL_JOB\n", timeout)

    async def signal_job(self, number: int, timeout: float = 5.0) -> None:
        if not 0 < number < 1000:
            raise ValueError("no signal number: %d" % number)
        await self._send(b"ZOR_MON_SIGNAL_JOB%d\n" % number, timeout)

    async def wait_closed(self, timeout: float) -> None:
        async def drain() -> None:
            try:
                while await self._reader.read(65536):
                    pass
            except ConnectionResetError:
                pass
        try:
            await asyncio.wait_for(drain(), timeout)
        except asyncio.TimeoutError:
            raise TimeoutError("the monitor did not end within %s s" % timeout) from None

    async def close(self) -> None:
        self._writer.close()
        try:
            await self._writer.wait_closed()
        except (ConnectionResetError, BrokenPipeError):
            pass


async def attach(address: str, port: int, job_id: str, timeout: float) -> AsyncControlConnection:
    """Connects and pings: an authenticated connection."""
    connection = await AsyncControlConnection.connect(address, port, timeout)
    try:
        await connection.ping(job_id, timeout)
    except BaseException:
        await connection.close()
        raise
    return connection
