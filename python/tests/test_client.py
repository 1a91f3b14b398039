"""The client against the real monitor: start, notification, control
protocol, report, the end of a monitor however it comes, and reattach."""

from __future__ import annotations

import asyncio
import errno
import os
import signal
import stat
import time

import pytest

import runwarden as rw
from runwarden import aio


def run_to_end(setup, command, timeout=30.0):
    with rw.Monitor.start(setup.monitor, command) as monitor:
        note = monitor.read_notification(timeout)
        assert monitor.wait(timeout)
        return note, monitor, rw.read_report(command.exit_file_value)


def test_command_stream_carries_arguments_as_given(setup):
    out = setup.path("out")
    command = setup.command("/bin/echo", "-x", "hello  world", "", "-A", "€").output(rw.file_target(out))
    note, monitor, report = run_to_end(setup, command)
    assert note is not None and monitor.exit_status == 0 and report.succeeded
    assert open(out, encoding="utf-8").read() == "-x hello  world  -A €\n"
    for bad in ("two\nlines", "nul\0byte"):
        with pytest.raises(rw.CommandError):
            setup.command("/bin/echo", bad).command_stream()


@pytest.mark.parametrize("job, fields", [
    (["exit", "0"], {"status": "ok", "exit_code": 0, "abend": False}),
    (["exit", "3"], {"status": "ok", "exit_code": 3, "abend": False}),
    (["kill", "15"], {"status": "ok", "signal": 15, "abend": True}),
], ids=["exit-0", "exit-3", "signal-15"])
def test_report_of_a_job_that_ends(setup, job, fields):
    _, monitor, report = run_to_end(setup, setup.command(setup.job, *job))
    assert monitor.exit_status == 0
    assert {k: getattr(report, k) for k in fields} == fields


def test_monitor_that_fails_before_the_job(setup):
    note, monitor, report = run_to_end(setup, setup.command("/nonexistent/program"))
    assert note is None and monitor.exit_status == 255
    assert (report.job_run, report.mon_error_name, report.reason) == (False, "ZOR_MON_CMD_NOT_FOUND", errno.ENOENT)


def test_unexecutable_monitor_raises_its_errno(setup):
    not_executable = setup.path("not-executable")
    open(not_executable, "w").close()
    os.chmod(not_executable, stat.S_IRUSR | stat.S_IWUSR)
    command = setup.command("/bin/true")
    with pytest.raises(FileNotFoundError):
        rw.Monitor.start(setup.path("missing"), command)
    if os.geteuid() == 0:
        # Root may execute a file only when some execute bit is set.
        with pytest.raises(PermissionError):
            rw.Monitor.start(not_executable, command)
    else:
        with pytest.raises(PermissionError) as caught:
            rw.Monitor.start(not_executable, command)
        assert caught.value.errno == errno.EACCES


def test_only_the_standard_descriptors_reach_the_monitor(setup):
    leaked = os.open(setup.path("exit"), os.O_WRONLY | os.O_CREAT)
    os.set_inheritable(leaked, True)    # as a careless library might
    try:
        with rw.Monitor.start(setup.monitor, setup.command("/bin/sleep", "30")) as monitor:
            assert monitor.read_notification(10) is not None
            held = [os.readlink("/proc/%d/fd/%s" % (monitor.pid, n)) for n in os.listdir("/proc/%d/fd" % monitor.pid)]
            assert setup.path("exit") in held           # the monitor's own exit file, once
            assert held.count(setup.path("exit")) == 1
    finally:
        os.close(leaked)


def test_garbage_on_standard_output_is_no_notification(setup):
    with rw.Monitor.start_raw("/bin/sh", ["-c", "printf 'port\\naddress\\n'"], None) as monitor:
        with pytest.raises(rw.ProtocolError) as caught:
            monitor.read_notification(10)
        assert caught.value.code is rw.ProtocolFailure.MALFORMED_NOTIFICATION


def test_status_signal_and_cancel(setup):
    command = setup.command("/bin/sleep", "60").kill_grace(5).lease(30)
    with rw.Monitor.start(setup.monitor, command) as monitor:
        note = monitor.read_notification(10)
        with rw.ControlConnection.connect(note.address, note.port, 10) as wrong:
            with pytest.raises(rw.ProtocolError) as caught:
                wrong.ping("not-" + command.job_id_value, 10)
            assert caught.value.code is rw.ProtocolFailure.PING_REFUSED
        with rw.attach(note.address, note.port, command.job_id_value, 10) as control:
            status = control.status(10)
            assert status.state == "running" and status.get("pid") > 0
            assert 0 < status.get("lease_left_ms") <= 30000
            control.keep_alive()
            control.signal_job(signal.SIGSTOP)
            control.signal_job(signal.SIGCONT)
            assert control.status(10).state == "running"
            control.cancel()
            control.wait_closed(20)
        assert monitor.wait(10) and monitor.exit_status == 0
    report = rw.read_report(command.exit_file_value)
    assert report.status == "canceled" and report.get("JOB_CANCEL_CAUSE") == "agent"
    assert report.get("JOB_CANCEL_SIGNAL") == str(signal.SIGTERM)


def test_reopen_after_a_rotation(setup):
    fifo, out = setup.path("hold"), setup.path("out")
    os.mkfifo(fifo)
    command = setup.command(setup.job, "block", fifo, "emit", "1", "100", "out").output(rw.file_target(out))
    with rw.Monitor.start(setup.monitor, command) as monitor:
        note = monitor.read_notification(10)
        with rw.attach(note.address, note.port, command.job_id_value, 10) as control:
            os.rename(out, out + ".1")                  # as logrotate's create does
            assert control.reopen(10) == (1, 0)
            with open(fifo, "w") as release:
                release.write("go\n")
            control.wait_closed(20)
        assert monitor.wait(10)
    assert os.path.getsize(out) == 100 and os.path.getsize(out + ".1") == 0


def test_signal_that_ends_the_job(setup):
    command = setup.command("/bin/sleep", "60")
    with rw.Monitor.start(setup.monitor, command) as monitor:
        note = monitor.read_notification(10)
        with rw.attach(note.address, note.port, command.job_id_value, 10) as control:
            control.signal_job(signal.SIGUSR1)
            control.wait_closed(20)
        assert monitor.wait(10)
    report = rw.read_report(command.exit_file_value)
    assert (report.status, report.signal) == ("ok", signal.SIGUSR1)


def test_monitor_reaped_by_the_application_is_seen_as_ended(setup):
    monitor = rw.Monitor.start(setup.monitor, setup.command("/bin/true"))
    assert monitor.read_notification(10) is not None
    pid, status = os.waitpid(monitor.pid, 0)   # as a SIGCHLD handler would
    assert pid == monitor.pid and os.WIFEXITED(status)
    assert monitor.wait(5) and monitor.reaped_elsewhere and monitor.status is None
    assert not monitor.running
    monitor.close()


def test_pidfd_becomes_readable_at_the_end(setup):
    import select
    command = setup.command("/bin/sleep", "60")
    with rw.Monitor.start(setup.monitor, command) as monitor:
        if monitor.fileno() is None:
            pytest.skip("this kernel has no pidfd: the waits poll waitpid")
        note = monitor.read_notification(10)
        assert select.select([monitor.fileno()], [], [], 0)[0] == []
        assert not monitor.poll_end()
        with rw.attach(note.address, note.port, command.job_id_value, 10) as control:
            control.cancel()
            assert select.select([monitor.fileno()], [], [], 20)[0] == [monitor.fileno()]
        assert monitor.poll_end() and monitor.exit_status == 0


def test_detached_monitor_lives_on_and_is_reattached(setup):
    command = setup.command("/bin/sleep", "60").lease(30)
    monitor = rw.Monitor.start(setup.monitor, command)
    note = monitor.read_notification(10)
    pid = monitor.detach()
    monitor.close()                                    # a detached monitor is not killed
    try:
        with rw.attach(note.address, note.port, command.job_id_value, 10) as control:
            assert control.status(10).state == "running"
            control.cancel()
            control.wait_closed(20)
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    assert rw.read_report(command.exit_file_value).status == "canceled"


def test_reattach_from_the_control_file(setup):
    control_file = setup.path("control")
    command = setup.command("/bin/sleep", "60").lease(30).control_file(control_file)
    monitor = rw.Monitor.start(setup.monitor, command, stderr_path=setup.path("stderr"))
    try:
        note = monitor.read_notification(10)
        if note is None and b"unknown option -w" in open(setup.path("stderr"), "rb").read():
            pytest.skip("this monitor has no -w")
        record = rw.read_control_file(control_file)
        assert record is not None and record.notification == note and record.monitor_pid == monitor.pid
        assert rw.process_start_time(monitor.pid) == record.monitor_start
        with rw.reattach(control_file, command.job_id_value, 10) as control:
            assert control.status(10).state == "running"
            control.cancel()
            control.wait_closed(20)
        assert monitor.wait(10)
        assert rw.read_report(command.exit_file_value).status == "canceled"
        # The run has ended: reattaching says so and sends nothing.
        with pytest.raises(rw.MonitorGone):
            rw.reattach(control_file, command.job_id_value, 10)
    finally:
        monitor.close()


def test_reattach_refuses_a_process_without_the_socket(setup):
    # This test's own process is alive but listens on nothing.
    record = rw.ControlFile(port=1, address="127.0.0.1", monitor_pid=os.getpid(),
                            monitor_start=rw.process_start_time(os.getpid()))
    with pytest.raises(rw.ProtocolError) as caught:
        rw.verify(record)
    assert caught.value.code is rw.ProtocolFailure.NOT_THE_MONITOR
    # An earlier process of the same pid is gone.
    with pytest.raises(rw.MonitorGone):
        rw.verify(rw.ControlFile(1, "127.0.0.1", os.getpid(), record.monitor_start + 1))


@pytest.mark.parametrize("content", [
    b"", b"CONTROL_PORT=4011\n", b"CONTROL_PORT=04011\nCONTROL_ADDRESS=127.0.0.1\nMONITOR_PID=1\nMONITOR_START=5\n",
    b"CONTROL_PORT=4011\nCONTROL_ADDRESS=localhost\nMONITOR_PID=1\nMONITOR_START=5\n",
    b"CONTROL_ADDRESS=127.0.0.1\nCONTROL_PORT=4011\nMONITOR_PID=1\nMONITOR_START=5\n",
], ids=["empty", "cut", "leading-zero", "address-name", "order"])
def test_control_file_not_whole_names_no_monitor(content):
    assert rw.parse_control_file(content) is None


def test_asyncio_drives_many_monitors_in_one_loop(setup):
    async def one(index):
        # Odd jobs wait on a FIFO until their status has been asked.
        fifo = setup.path("fifo-%d" % index)
        os.mkfifo(fifo)
        job = ["block", fifo, "exit", str(index)] if index % 2 else ["exit", str(index)]
        command = setup.command(setup.job, *job).exit_file(setup.path("exit-%d" % index))
        monitor = rw.Monitor.start(setup.monitor, command)
        try:
            note = await aio.read_notification(monitor, 10)
            if index % 2:
                control = await aio.attach(note.address, note.port, command.job_id_value, 10)
                assert (await control.status(10)).state == "running"
                with open(fifo, "w") as release:
                    release.write("go\n")
                await control.wait_closed(20)
                await control.close()
            assert await aio.wait(monitor, 20)
            return monitor.exit_status, rw.read_report(command.exit_file_value).exit_code
        finally:
            monitor.close()

    async def many():
        return await asyncio.gather(*(one(i) for i in range(8)))

    started = time.monotonic()
    assert asyncio.run(many()) == [(0, i) for i in range(8)]
    assert time.monotonic() - started < 60


def test_example_queue_daemon(setup):
    import subprocess
    import sys
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    runs = setup.path("runs")
    os.mkdir(runs, 0o700)
    done = subprocess.run([sys.executable, os.path.join(source, "examples", "queue_daemon.py"), "-c", "5", "-n", "20",
                           setup.monitor, setup.launcher, runs, setup.job, "exit", "0"],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=os.path.join(source, "python")))
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert sorted(lines[:-1]) == sorted("job %d: exit 0" % i for i in range(1, 21))
    assert lines[-1].startswith("20 jobs: 20 ok, 0 failed")
