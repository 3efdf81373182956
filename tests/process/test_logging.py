"""The log target that -l chooses, seen from outside: the log file, standard error and the
system log."""

import os
import re
import stat
import subprocess
import threading
import time

import pytest
from ipc_client import ask
from patience import PATIENCE

STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
LINE = re.compile(STAMP + r"(FATAL :|ERROR :|WARN  :|INFO  :)")
LOG_ALERT = 1
SYSLOG_RECORD = re.compile(r"<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ([^:\[]*)(?:\[\d+\])?: (.*)", re.S)


def syslog_records(box, until, timeout=PATIENCE):
    """The system-log records so far as (priority, identity, text), once one holds until."""
    deadline = time.time() + timeout
    while True:
        records = []
        for line in box.syslog_lines():
            m = SYSLOG_RECORD.fullmatch(line)
            assert m, line
            records.append((int(m.group(1)), m.group(2), m.group(3)))
        if any(until in text for _, _, text in records) or time.time() > deadline:
            assert any(until in text for _, _, text in records), (until, records)
            return records
        time.sleep(0.05)


def stop(proc):
    proc.terminate()
    return proc.wait(timeout=15)


class LineReader:
    """Collects the lines a child writes on one pipe while it runs."""

    def __init__(self, pipe):
        self.lines = []
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        for raw in iter(pipe.readline, b""):
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def wait_for(self, text, timeout=PATIENCE):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = [line for line in self.lines if text in line]
            if found:
                return found[0]
            time.sleep(0.05)
        raise AssertionError("%r not written within %ss: %r" % (text, timeout, self.lines))


def test_log_file_starts_with_log_started_and_tags_every_line(sandbox):
    proc = sandbox.start_client("-c", "/tmp/c.ini", wait_for="Client OS is")
    assert stop(proc) == 0
    lines = sandbox.read("/tmp/client.log").splitlines()
    assert re.fullmatch(STAMP + "INFO  :Log Started", lines[0]), lines[0]
    assert any(re.fullmatch(STAMP + r"INFO  :Portvane 5\.4\.9 starting \(Compiled: .+ .+\)", line) for line in lines)
    assert all(LINE.match(line) for line in lines), lines
    assert stat.S_IMODE(os.stat(sandbox.path("/tmp/client.log")).st_mode) == 0o640


def test_log_file_is_appended_to_and_never_followed_through_a_link(sandbox):
    sandbox.write("/tmp/client.log", "earlier run\n")
    sandbox.write("/tmp/victim", "keep me\n")
    os.symlink("/tmp/victim", sandbox.path("/tmp/linked.log"))
    proc = sandbox.start_client("-c", "/tmp/c.ini", wait_for="Client OS is")
    assert stop(proc) == 0
    lines = sandbox.read("/tmp/client.log").splitlines()
    assert lines[0] == "earlier run"
    assert lines[1].endswith("INFO  :Log Started")

    proc = sandbox.start_client("-c", "/tmp/c.ini", log="/tmp/linked.log")
    errors = LineReader(proc.stderr)
    errors.wait_for("The log file /tmp/linked.log cannot be opened (%d)" % 40)
    assert stop(proc) == 0
    assert sandbox.read("/tmp/victim") == "keep me\n"


def test_unopenable_log_file_is_reported_on_standard_error(sandbox):
    proc = sandbox.start_client("-c", "/tmp/c.ini", log="/nonexistent/dir/x.log")
    errors = LineReader(proc.stderr)
    line = errors.wait_for("cannot be opened")
    # The message is a record at message level; with no file open it goes to standard error.
    assert re.fullmatch(STAMP + r"INFO  :The log file /nonexistent/dir/x\.log cannot be opened \(2\)", line), line
    errors.wait_for("Client OS is")
    assert stop(proc) == 0
    assert all(LINE.match(line) for line in errors.lines), errors.lines
    assert not any("Log Started" in line for line in errors.lines)


def test_system_log_gets_every_record_at_alert_as_portvane():
    from sandbox import Sandbox
    box = Sandbox(fake_vhci=False, syslog=True)
    try:
        # Start-up fails at the driver check with an error record after the informational ones.
        result = box.vedizuda("-c", "/tmp/c.ini")
        assert result.returncode == 1
        records = syslog_records(box, "Error preloading client driver, ")
        texts = [text for _, _, text in records]
        assert any(t.startswith("Portvane 5.4.9 starting (Compiled: ") for t in texts), texts
        assert "Using config at /tmp/c.ini" in texts
        for priority, ident, text in records:
            assert ident == "Portvane", text
            assert priority & 7 == LOG_ALERT, text
    finally:
        box.close()


def test_a_daemon_with_an_empty_log_option_uses_the_system_log(syslog_sandbox):
    box = syslog_sandbox
    result = box.vedizuda("-n", "-l", "", "-c", "/tmp/c.ini")
    assert result.returncode == 0
    records = syslog_records(box, "Client OS is")
    assert all(p & 7 == LOG_ALERT and ident == "Portvane" for p, ident, _ in records), records


def test_a_foreground_client_without_log_option_uses_the_system_log(syslog_sandbox):
    box = syslog_sandbox
    proc = box.start_client("-c", "/tmp/c.ini", log=None)
    records = syslog_records(box, "Client OS is")
    assert all(p & 7 == LOG_ALERT for p, _, _ in records), records
    assert stop(proc) == 0


# --- Clearing, and the log target once the control channels are up ----------------------------

UP = "IPC available at /tmp/vedizuda"


def answer_once_up(box, request):
    """The answer, or None while the client has no control socket yet."""
    try:
        return ask(box, request)
    except OSError:
        return None


def wait_until(check, timeout=PATIENCE):
    deadline = time.time() + timeout
    while not check():
        if time.time() > deadline:
            return False
        time.sleep(0.05)
    return True


@pytest.mark.parametrize("request_text", ["CLEAR LOG", "clear log", 'EVT,<StringPayload eventId="43" string=""/>'])
def test_clearing_leaves_a_new_file_with_one_start_line(sandbox, request_text):
    proc = sandbox.start_client("-c", "/tmp/c.ini", wait_for=UP)
    os.chmod(sandbox.path("/tmp/client.log"), 0o666)
    assert "Client OS is" in sandbox.read("/tmp/client.log")
    assert ask(sandbox, request_text) == "OK"

    def cleared():
        lines = sandbox.read("/tmp/client.log").splitlines()
        return (len(lines) >= 1 and lines[0].endswith("INFO  :Log Started") and
                not any("Client OS is" in line for line in lines))
    assert wait_until(cleared), sandbox.read("/tmp/client.log")
    lines = sandbox.read("/tmp/client.log").splitlines()
    assert re.fullmatch(STAMP + "INFO  :Log Started", lines[0])
    assert sum("Log Started" in line for line in lines) == 1
    assert not any("Client OS is" in line for line in lines)
    assert stat.S_IMODE(os.stat(sandbox.path("/tmp/client.log")).st_mode) == 0o640
    assert stop(proc) == 0


def test_a_clear_that_cannot_reopen_reports_in_the_chosen_language_in_utf8(sandbox):
    # The message of a failed reopen uses the language chosen at start-up; the client runs
    # under LC_ALL=C, where only UTF-8 written by the client itself keeps the text readable.
    os.mkdir(sandbox.path("/tmp/logs"))
    proc = sandbox.start_client("-c", "/tmp/c.ini", "-q", "ru-ru", log="/tmp/logs/client.log", wait_for=UP)
    errors = LineReader(proc.stderr)
    os.remove(sandbox.path("/tmp/logs/client.log"))
    os.rmdir(sandbox.path("/tmp/logs"))
    assert ask(sandbox, "CLEAR LOG") == "OK"
    line = errors.wait_for("/tmp/logs/client.log")
    assert re.fullmatch(STAMP + "INFO  :Не удаётся открыть файл журнала /tmp/logs/client.log \\(2\\)", line), line
    assert stop(proc) == 0


def test_an_empty_log_option_keeps_the_records_in_memory(syslog_sandbox):
    box = syslog_sandbox
    proc = box.spawn([box.BINARY, "-l", "", "-c", "/tmp/c.ini"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert wait_until(lambda: answer_once_up(box, "VERSION") == "5.4.9")
    assert ask(box, "CLEAR LOG") == "OK"
    assert ask(box, "EXIT") == "OK"
    out, err = proc.communicate(timeout=15)
    assert proc.returncode == 0
    assert (out, err) == (b"", b"")
    assert box.syslog_lines() == []
    assert not box.exists("/tmp/client.log")
