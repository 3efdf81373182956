"""Start-up, options, configuration and the one-shot command mode, with the real binary."""

import os
import stat
import threading

import pytest

NOT_RUNNING = "An existing client is not running. Start the client first so it can be connected to"


class FakeInstance:
    """Stands in for a running client on the two named pipes: answers every request with a
    scripted text (None: never answers). Its thread reaches the pipes through the sandbox's
    root, so the sandbox ends it (close) before it closes."""

    def __init__(self, box, answer):
        self.box = box
        self.answer = answer
        self.requests = []
        self.stopping = False
        self.request_path = box.path("/tmp/vedizuda")
        self.response_path = box.path("/tmp/vedizuda_response")
        os.mkfifo(self.request_path, 0o600)
        os.mkfifo(self.response_path, 0o600)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        box.before_close(self.close)

    def _serve(self):
        with open(self.request_path, "rb") as requests:
            request = requests.read()
        if self.stopping:
            return
        self.requests.append(request)
        if self.answer is None:
            return
        with open(self.response_path, "wb") as response:
            response.write(self.answer.encode() + b"\x01")

    def close(self):
        """Lets a thread that waits to open either pipe go on until it has ended: a writer that
        comes and goes on the request pipe, a reader held on the response pipe."""
        self.stopping = True
        held = []
        try:
            while self.thread.is_alive():
                try:
                    os.close(os.open(self.request_path, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass  # no reader on the request pipe (yet), or a pipe the test took away
                if not held:
                    try:
                        held.append(os.open(self.response_path, os.O_RDONLY | os.O_NONBLOCK))
                    except OSError:
                        pass
                self.thread.join(0.05)
        finally:
            for fd in held:
                os.close(fd)


def test_one_shot_without_instance_says_not_running(sandbox):
    result = sandbox.vedizuda("-t", "LIST")
    assert result.stdout.decode().strip() == NOT_RUNNING
    assert result.returncode == 2


@pytest.mark.parametrize("answer, status", [
    ("OK", 0),
    ("5.4.9", 0),
    ("FAILED", 1),
    ("FAILED: no such device", 1),
    ('ERROR: Unknown IPC request "FOO"', 2),
])
def test_one_shot_exit_status_follows_the_answer(sandbox, answer, status):
    instance = FakeInstance(sandbox, answer)
    result = sandbox.vedizuda("-t", "VERSION")
    assert result.stdout.decode() == answer + "\n"
    assert result.returncode == status
    assert instance.requests == [b"VERSION"]


def test_one_shot_times_out_on_a_silent_instance(sandbox):
    FakeInstance(sandbox, None)
    result = sandbox.vedizuda("-t", "LIST")
    assert result.stdout.decode().strip() == "IPC client timeout waiting for server..."
    assert result.returncode == 2


def test_one_shot_redirects_the_answer_into_a_file(sandbox):
    FakeInstance(sandbox, "5.4.9")
    sandbox.write("/tmp/out.txt", "old contents that must go\n")
    result = sandbox.vedizuda("-t", "VERSION", "-r", "/tmp/out.txt")
    assert result.stdout == b""
    assert sandbox.read("/tmp/out.txt") == "5.4.9\n"


def test_one_shot_redirect_never_follows_a_planted_link(sandbox):
    FakeInstance(sandbox, "5.4.9")
    sandbox.write("/tmp/victim", "keep me\n")
    os.symlink("/tmp/victim", sandbox.path("/tmp/out.txt"))
    sandbox.vedizuda("-t", "VERSION", "-r", "/tmp/out.txt")
    assert sandbox.read("/tmp/victim") == "keep me\n"


@pytest.mark.parametrize("request_bytes", [b"", b"X" * 65535, b"USE,\xff\xfe\x80"],
                         ids=["empty", "65535-bytes", "not-utf8"])
def test_one_shot_odd_requests_get_an_answer_not_a_crash(sandbox, request_bytes):
    instance = FakeInstance(sandbox, "ERROR: whatever")
    result = sandbox.vedizuda("-t", request_bytes)
    assert result.returncode == 2
    assert result.stdout.decode(errors="replace").startswith("ERROR")
    assert len(instance.requests) == 1


def test_one_shot_refuses_a_pipe_that_another_user_owns(sandbox):
    FakeInstance(sandbox, "OK")
    os.chown(sandbox.path("/tmp/vedizuda"), 65534, 65534)
    result = sandbox.vedizuda("-t", "LIST")
    assert result.returncode == 2
    assert "not a pipe owned by root or by you" in result.stdout.decode()


@pytest.mark.parametrize("options", [["-h"], ["-h", "-n", "-t", "LIST"], ["--bogus"], ["-c"]])
def test_help_and_rejected_command_lines_print_the_usage(sandbox, options):
    result = sandbox.vedizuda(*options)
    output = (result.stdout + result.stderr).decode()
    assert "Portvane 5.4.9, Portvane" in output
    assert "Usage:" in output
    assert result.returncode == 0
    assert not sandbox.exists("/tmp/home/.vevo")


def stop(proc):
    proc.terminate()
    return proc.wait(timeout=15)


def test_start_writes_autofind_off_into_the_given_config(sandbox):
    sandbox.write("/tmp/c.ini", "[General]\nAutoFind=1\nLanguage=EN-US\n")
    proc = sandbox.start_client("-c", "/tmp/c.ini", wait_for="Using config at /tmp/c.ini")
    sandbox.wait_log("/tmp/client.log", "Client OS is")
    assert stop(proc) == 0
    text = sandbox.read("/tmp/c.ini")
    assert "AutoFind=0" in text


def test_start_creates_the_default_config_for_the_owner_only(sandbox):
    proc = sandbox.start_client(wait_for="Using config at /tmp/home/.vevo")
    # The file appears with the first flush, which the auto-find write makes.
    sandbox.wait_log("/tmp/client.log", "Using config")
    assert stop(proc) == 0
    info = os.stat(sandbox.path("/tmp/home/.vevo"))
    assert stat.S_IMODE(info.st_mode) == 0o600
    assert "AutoFind=0" in sandbox.read("/tmp/home/.vevo")


def test_relative_config_path_is_made_absolute(sandbox):
    proc = sandbox.spawn(["sh", "-c", "cd /tmp && exec %s -l /tmp/client.log -c rel.ini" % sandbox.BINARY])
    sandbox.wait_log("/tmp/client.log", "Using config at /tmp/rel.ini", proc=proc)
    assert stop(proc) == 0
    assert "AutoFind=0" in sandbox.read("/tmp/rel.ini")


def test_garbage_config_gives_defaults(sandbox):
    sandbox.write("/tmp/c.ini", "\x00\x01garbage\n[General\n=x\nAutoFind=yes please\n[[[\n", )
    proc = sandbox.start_client("-c", "/tmp/c.ini", wait_for="Client OS is")
    assert stop(proc) == 0


def test_start_logs_its_banner(sandbox):
    proc = sandbox.start_client("-c", "/tmp/c.ini", wait_for="Portvane 5.4.9 starting (Compiled: ")
    log = sandbox.read("/tmp/client.log")
    assert "INFO  :Log Started" in log
    assert stop(proc) == 0


def test_without_vhci_hcd_start_up_fails_at_the_driver_check(bare_sandbox):
    # The default log target is the system log, which this namespace (like many machines)
    # does not have: the reason must reach the user on standard error.
    result = bare_sandbox.vedizuda("-c", "/tmp/c.ini", timeout=30)
    assert result.returncode == 1
    assert result.stdout == b"\n"
    assert result.stderr.decode().splitlines()[-1] == "Error preloading client driver, "
    result = bare_sandbox.vedizuda("-l", "/tmp/client.log", "-c", "/tmp/c.ini", timeout=30)
    assert result.returncode == 1
    assert "ERROR :Error preloading client driver, \n" in bare_sandbox.read("/tmp/client.log")


def test_a_daemon_whose_start_up_fails_makes_its_parent_fail(bare_sandbox):
    result = bare_sandbox.vedizuda("-n", "-l", "/tmp/client.log", "-c", "/tmp/c.ini", timeout=30)
    assert result.returncode == 1
    assert "ERROR :Error preloading client driver, \n" in bare_sandbox.read("/tmp/client.log")
    assert not bare_sandbox.exists("/run/vedizuda.pid")


def test_sigterm_ends_a_foreground_client_with_status_zero(sandbox):
    proc = sandbox.start_client("-c", "/tmp/c.ini", wait_for="Client OS is")
    assert stop(proc) == 0


def test_non_ascii_arguments_are_read_as_utf8_in_the_c_locale(sandbox):
    proc = sandbox.start_client("-c", "/tmp/Zürich.ini", wait_for="Client OS is")
    assert "Using config at /tmp/Zürich.ini" in sandbox.read("/tmp/client.log")
    assert stop(proc) == 0
    assert "AutoFind=0" in sandbox.read("/tmp/Zürich.ini")
