"""The strict report parser: what the monitor writes reads back, anything
else out of shape is refused with the line that broke it."""

from __future__ import annotations

import pytest

from runwarden import ReportError, parse_report

OK = ("JOB_RUN=true\nJOB_STATUS=ok\nJOB_ABEND=false\nJOB_EXIT_CODE=3\nJOB_ELAPSED_TIME=0\n"
      "JOB_CPU_USAGE=1\nJOB_MEM_USAGE=1656\nJOB_REPORT_VERSION=1\nJOB_PID=42\n")
FAILED = ("JOB_RUN=false\nJOB_MON_ERROR=33\nJOB_MON_ERROR_DESCRIPTION=ZOR_MON_CMD_NOT_FOUND\n"
          "JOB_MON_REASON=2\nJOB_MON_REASON_DESCRIPTION=No such file or directory\nJOB_REPORT_VERSION=1\n")
CANCELED = ("JOB_RUN=true\nJOB_STATUS=canceled\nJOB_ELAPSED_TIME=2\nJOB_CPU_USAGE=3\nJOB_MEM_USAGE=3712\n"
            "JOB_REPORT_VERSION=1\nJOB_PID=48213\nJOB_CANCEL_CAUSE=lease\nJOB_CANCEL_KILLED=true\n"
            "JOB_CANCEL_SIGNAL=9\nJOB_DESTINATIONS=2\n"
            "JOB_DESTINATION_1=output,file,6,complete,0,/var/spool/jobs/7/out\n"
            "JOB_DESTINATION_2=error,csock,0,given_up,104,127.0.0.1:9000\n")


def padded(text: str) -> bytes:
    return text.encode() + b"#" * max(0, 1024 - len(text))


@pytest.mark.parametrize("text, check", [
    (OK, lambda r: (r.status, r.exit_code, r.pid, r.succeeded) == ("ok", 3, 42, False)),
    (OK.replace("JOB_ABEND=false\nJOB_EXIT_CODE=3", "JOB_ABEND=true\nJOB_SIGNAL=15"),
     lambda r: (r.abend, r.signal, r.exit_code) == (True, 15, None)),
    (FAILED, lambda r: (r.job_run, r.mon_error_name, r.reason) == (False, "ZOR_MON_CMD_NOT_FOUND", 2)),
    ("JOB_RUN=true\nJOB_STATUS=unknown\nJOB_REPORT_VERSION=1\n", lambda r: r.status == "unknown"),
    (CANCELED, lambda r: [d.state for d in r.destinations] == ["complete", "given_up"] and
     r.destinations[1].target == "127.0.0.1:9000" and r.get("JOB_CANCEL_CAUSE") == "lease"),
    # A later version's new keys are kept, not refused.
    (OK.replace("VERSION=1", "VERSION=2") + "JOB_NEW_THING=7\n", lambda r: r.extra == (("JOB_NEW_THING", "7"),)),
    (OK.replace("JOB_ABEND=false\nJOB_EXIT_CODE=3", "JOB_ABEND=false\nJOB_EXIT_CODE=0"),
     lambda r: r.succeeded),
    # The monitor failed after the job's start: no success whatever its exit code.
    (OK.replace("JOB_EXIT_CODE=3", "JOB_EXIT_CODE=0").replace(
        "JOB_REPORT_VERSION", "JOB_MON_ERROR=20\nJOB_MON_ERROR_DESCRIPTION=ZOR_MON_IO_ERR\nJOB_REPORT_VERSION"),
     lambda r: r.job_run and r.monitor_failed and not r.succeeded and r.mon_error_name == "ZOR_MON_IO_ERR"),
], ids=["exit", "signal", "monitor-failure", "unknown", "canceled-destinations", "newer-version", "success",
        "failure-after-start"])
def test_valid_reports_read_back(text, check):
    report = parse_report(padded(text))
    assert report is not None and check(report)
    # A report longer than the reservation has no padding; it reads the same.
    assert parse_report(text.encode()) == report.__class__(**{**report.__dict__, "padding": 0})


@pytest.mark.parametrize("content", [b"", b"#" * 1024], ids=["empty", "reservation"])
def test_reservation_alone_is_no_report(content):
    assert parse_report(content) is None


@pytest.mark.parametrize("content, line", [
    (OK.replace("JOB_EXIT_CODE=3", "JOB_EXIT_CODE=0\0 really 3"), 4),
    (OK.replace("JOB_EXIT_CODE=3", "JOB_EXIT_CODE=3 "), 4),
    (OK.replace("JOB_EXIT_CODE=3", "JOB_EXIT_CODE=03"), 4),
    (OK + "JOB_EXIT_CODE=0\n", 10),                          # repeated key
    (OK + "JOB_SURPRISE=1\n", 10),                           # unknown key at version 1
    (OK.replace("JOB_STATUS=ok\nJOB_ABEND=false", "JOB_ABEND=false\nJOB_STATUS=ok"), 2),
    (OK.replace("JOB_PID=42\n", "JOB_PID=42"), 9),           # cut inside its last line
    (OK.replace("JOB_REPORT_VERSION=1\n", ""), 8),
    ("JOB_RUN=maybe\n", 1),
    (OK + "not a line\n", 10),
    (CANCELED.replace("JOB_DESTINATIONS=2", "JOB_DESTINATIONS=3"), None),
    (CANCELED.replace(",given_up,", ",lost,"), 13),
    (OK.replace("JOB_REPORT_VERSION", "JOB_MON_ERROR=20\nJOB_REPORT_VERSION"), 9),  # its name missing
], ids=["nul", "blank-after-number", "leading-zero", "repeated", "unknown-key", "order", "cut",
        "no-version", "bad-run", "no-equals", "destination-count", "destination-state", "failure-cut"])
def test_malformed_reports_are_refused(content, line):
    with pytest.raises(ReportError) as caught:
        parse_report(padded(content))
    assert caught.value.line == line


def test_bytes_after_the_reservation_are_refused():
    with pytest.raises(ReportError):
        parse_report(padded(OK) + b"\nJOB_EXIT_CODE=0\n")
