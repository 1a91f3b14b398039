#!/usr/bin/env python3
"""The example daemon of queue_daemon.cpp in Python: runs a queue of jobs at
a given concurrency in one asyncio loop, with no thread and no periodic
timer. Every run has its own directory, keeps a lease that the daemon
renews, is cancelled at its timeout, and has its outcome recorded once,
from its report.

    queue_daemon.py [-c CONCURRENCY] [-n COUNT] [-t TIMEOUT] [-l LEASE]
                    RUNWARDEN LAUNCHER DIR PROGRAM [ARGUMENT...]

Needs the package runwarden (pip install ./python, or PYTHONPATH=python).
"""

from __future__ import annotations

import argparse
import asyncio
import os
import secrets
import sys
import time
from typing import List, Optional

import runwarden as rw
from runwarden import aio


def outcome(report: Optional[rw.Report]) -> str:
    if report is None:
        return "no report"
    if not report.job_run:
        return "monitor failed: %s" % report.mon_error_name
    if report.status != "ok":
        return report.status or "?"
    if report.abend:
        return "signal %d" % report.signal
    return "exit %d" % report.exit_code


async def keep_lease(control: aio.AsyncControlConnection, lease: int, timeout: int) -> None:
    """Renews the lease until the timeout, then cancels; ends with the
    monitor (its connection closes)."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        try:
            await control.wait_closed(min(lease / 3, max(left, 0)))
            return
        except TimeoutError:
            pass
        if time.monotonic() >= deadline:
            await control.cancel()
            await control.wait_closed(3600)
            return
        await control.keep_alive()


async def run_one(number: int, args: argparse.Namespace, slots: asyncio.Semaphore) -> bool:
    async with slots:
        run_dir = os.path.join(args.dir, "job-%d" % number)
        os.makedirs(run_dir, mode=0o700, exist_ok=True)
        job_id = secrets.token_hex(16)
        command = (rw.JobCommand().launcher(args.launcher).executable(args.program[0]).args(args.program[1:])
                   .exit_file(run_dir + "/exit").trace(run_dir + "/trace")
                   .control_file(run_dir + "/control").job_id(job_id).lease(args.lease).kill_grace(5))
        if os.geteuid() == 0:
            command.allow_root()  # this example runs the jobs as its caller
        try:
            monitor = rw.Monitor.start(args.runwarden, command)
        except OSError as error:
            print("job %d: not started: %s" % (number, error))
            return False
        with monitor:
            note = await aio.read_notification(monitor, 30)
            if note is not None:
                try:
                    control = await aio.attach(note.address, note.port, job_id, 10)
                except (OSError, rw.ProtocolError):
                    control = None  # a quick job's monitor may be gone already
                if control is not None:
                    await keep_lease(control, args.lease, args.timeout)
                    await control.close()
            await aio.wait(monitor, None)
        try:
            report = rw.read_report(run_dir + "/exit")
            what = outcome(report)
        except (OSError, rw.ReportError) as error:
            report, what = None, "invalid report: %s" % error
        print("job %d: %s" % (number, what))
        return report is not None and report.succeeded


async def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-c", type=int, default=4, dest="concurrency")
    parser.add_argument("-n", type=int, default=1, dest="count")
    parser.add_argument("-t", type=int, default=3600, dest="timeout")
    parser.add_argument("-l", type=int, default=30, dest="lease")
    parser.add_argument("runwarden")
    parser.add_argument("launcher")
    parser.add_argument("dir")
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    if not args.program:
        parser.error("no PROGRAM")
    slots = asyncio.Semaphore(args.concurrency)
    started = time.monotonic()
    results = await asyncio.gather(*(run_one(i + 1, args, slots) for i in range(args.count)))
    elapsed = time.monotonic() - started
    ok = sum(results)
    print("%d jobs: %d ok, %d failed in %.3f s (%.1f jobs/s, concurrency %d)" %
          (len(results), ok, len(results) - ok, elapsed, len(results) / elapsed if elapsed else 0.0,
           args.concurrency))
    return 0 if ok == len(results) else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1:])))
