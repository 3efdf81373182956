"""The running client's control channels, the core commands and the orderly exit, driven the
way a user or a script does: with -t, with raw bytes on the pipes and over the socket."""

import os
import signal
import stat
import threading
import time

import pytest

from ipc_client import (REQUEST_PIPE, RESPONSE_PIPE, SOCKET, open_request_pipe, pipe_request,
                        socket_connect, read_to_end, socket_request)
from patience import PATIENCE

UP = "IPC available at /tmp/vedizuda"
CLIENT_PY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ipc_client.py")


def start(box, *options):
    return box.start_client("-c", "/tmp/c.ini", *options, wait_for=UP)


def control(box, request):
    """-t as a user runs it: (answer without its line end, exit status)."""
    result = box.vedizuda("-t", request)
    return result.stdout.decode()[:-1], result.returncode


def wait_gone(pid, timeout=PATIENCE):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if not os.path.exists("/proc/%d" % pid):
            return True
        time.sleep(0.05)
    return False


def clients_inside(box):
    """Pids of the clients running in the sandbox's namespace."""
    ns = os.readlink("/proc/%d/ns/mnt" % box.holder.pid)
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/ns/mnt" % pid) == ns and \
                    os.readlink("/proc/%s/exe" % pid) == box.BINARY:
                pids.append(int(pid))
        except OSError:
            pass
    return pids


def channel_files_gone(box):
    return not any(box.exists(p) for p in (REQUEST_PIPE, RESPONSE_PIPE, SOCKET, "/tmp/vedizuda_ipc"))


# --- Channel formats and core commands ------------------------------------------------------

def test_version_over_each_channel_in_its_format(sandbox):
    start(sandbox)
    assert pipe_request(sandbox, b"VERSION") == b"5.4.9\x01"
    assert socket_request(sandbox, b"VERSION") == b"5.4.9"
    assert control(sandbox, "VERSION") == ("5.4.9", 0)


def test_unknown_command_is_quoted_as_received_and_fails_the_one_shot(sandbox):
    start(sandbox)
    assert control(sandbox, "FOO,bar") == ('ERROR: Unknown IPC request "FOO,bar"', 2)
    # The line end read from the pipe is part of the request as received.
    assert pipe_request(sandbox, b"FOO\n") == b'ERROR: Unknown IPC request "FOO\n"\x01'


def test_is_service_is_false_in_the_foreground(sandbox):
    start(sandbox)
    assert control(sandbox, "IS SERVICE") == ("FALSE", 0)


def test_second_plain_start_hands_over_to_the_running_instance(sandbox):
    first = start(sandbox)
    second = sandbox.vedizuda("-l", "/tmp/second.log", "-c", "/tmp/c.ini", timeout=15)
    assert second.returncode == 0
    assert second.stdout == b""
    # It ended in the instance probe, before it had a log of its own.
    assert not sandbox.exists("/tmp/second.log")
    assert first.poll() is None
    assert clients_inside(sandbox) == [first.pid]
    assert control(sandbox, "VERSION") == ("5.4.9", 0)


def test_daemon_writes_its_pid_file_answers_as_a_service_and_exits_on_request(sandbox):
    result = sandbox.vedizuda("-n", "-l", "/tmp/client.log", "-c", "/tmp/c.ini")
    assert result.returncode == 0
    sandbox.wait_log("/tmp/client.log", "Portvane is running as a service")
    pid = int(sandbox.read("/run/vedizuda.pid"))
    assert stat.S_IMODE(os.stat(sandbox.path("/run/vedizuda.pid")).st_mode) == 0o644
    with open("/proc/%d/status" % pid) as f:
        assert "Umask:\t0000" not in f.read()

    assert control(sandbox, "IS SERVICE") == ("TRUE", 0)
    plain = sandbox.vedizuda("-c", "/tmp/c.ini")
    assert plain.stdout.decode().startswith("Portvane is currently running as a service, run:")

    assert control(sandbox, "EXIT") == ("OK", 0)
    assert wait_gone(pid)
    assert not sandbox.exists("/run/vedizuda.pid")
    assert channel_files_gone(sandbox)


def test_sigterm_ends_a_foreground_client_with_one_log_line(syslog_sandbox):
    proc = start(syslog_sandbox)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=15) == 0
    caught = [line for line in syslog_sandbox.syslog_lines() if "Caught SIGTERM, shutting down client" in line]
    assert len(caught) == 1
    assert channel_files_gone(syslog_sandbox)


def test_sigterm_ends_a_daemon(syslog_sandbox):
    syslog_sandbox.vedizuda("-n", "-l", "/tmp/client.log", "-c", "/tmp/c.ini")
    syslog_sandbox.wait_log("/tmp/client.log", "Portvane is running as a service")
    pid = int(syslog_sandbox.read("/run/vedizuda.pid"))
    os.kill(pid, signal.SIGTERM)
    assert wait_gone(pid)
    assert not syslog_sandbox.exists("/run/vedizuda.pid")
    assert channel_files_gone(syslog_sandbox)
    assert len([line for line in syslog_sandbox.syslog_lines() if "Caught SIGTERM" in line]) == 1


def test_exit_answers_ok_before_the_channels_close(sandbox):
    proc = start(sandbox)
    assert control(sandbox, "EXIT") == ("OK", 0)
    assert proc.wait(timeout=15) == 0
    assert channel_files_gone(sandbox)


def test_delete_config_on_exit_leaves_an_empty_configuration(sandbox):
    sandbox.write("/tmp/c.ini", "[General]\nLanguage=EN-US\nX=kept until exit\n")
    proc = start(sandbox)
    assert control(sandbox, "DELETE_CONFIG_ON_EXIT") == ("OK", 0)
    assert "X=kept until exit" in sandbox.read("/tmp/c.ini")
    assert control(sandbox, "EXIT") == ("OK", 0)
    assert proc.wait(timeout=15) == 0
    assert not sandbox.exists("/tmp/c.ini") or sandbox.read("/tmp/c.ini").strip() == ""


def test_config_string_round_trips_with_commas(sandbox):
    start(sandbox)
    assert control(sandbox, "CONFIG_WRITE_STRING,/General/X,a,b, c") == ("OK", 0)
    assert control(sandbox, "CONFIG_READ_STRING,/General/X") == ("a,b, c", 0)
    assert "X=a,b, c" in sandbox.read("/tmp/c.ini")


# Run in order on one client; each row is (request, answer).
CONFIG_COMMANDS = [
    ("CONFIG_WRITE_STRING,/General/X", "OK"),
    ("CONFIG_READ_STRING,/General/X,default", ""),
    ("CONFIG_READ_STRING,/General/Missing", ""),
    ("CONFIG_READ_STRING,/General/Missing,a,b", "a,b"),
    ("CONFIG_READ_STRING,/General/Missing,,y", ",y"),
    ("CONFIG_READ_STRING,/General/Missing,", ""),
    ("config_write_string,/General/Lower,v", "OK"),
    ("CONFIG_READ_STRING,/General/Lower", "v"),
    ("CONFIG_WRITE_BOOL,/General/B,true", "OK"),
    ("CONFIG_READ_BOOL,/General/B,1", "FALSE"),
    ("CONFIG_WRITE_BOOL,/General/B,TRUE", "OK"),
    ("CONFIG_READ_BOOL,/General/B", "TRUE"),
    ("CONFIG_WRITE_INT,/General/Flushed,12abc,1", "OK"),
    ("CONFIG_READ_INT,/General/Flushed", "12"),
    ("CONFIG_READ_INT,/General/Missing,-5", "-5"),
    ("CONFIG_READ_LONG,/General/Missing", "0"),
    ("CONFIG_READ_LONG,/General/Missing,99999999999", "2147483647"),
    ("CONFIG_READ_BOOL,/General/Missing,1", "TRUE"),
    ("CONFIG_READ_BOOL,/General/Missing", "FALSE"),
    ("CONFIG_WRITE_STRING,,x", "OK"),
    ("CONFIG_READ_STRING,,d", "d"),
    ("GET_CONNECTION_IP_AS_STRING,65537", ""),
    ("GET_CONNECTION_IP_AS_STRING,abc", ""),
    ("GET_SSL_PEER_INFO_STRING,1", ""),
    ("GET_SSL_PEER_INFO_STRING", ""),
    # Last, since every other write flushes the whole file.
    ("CONFIG_WRITE_INT,/General/Unflushed,7,yes", "OK"),
    ("CONFIG_READ_LONG,/General/Unflushed", "7"),
]


def test_configuration_and_connection_query_commands(sandbox):
    sandbox.write("/tmp/c.ini", "[General]\nLanguage=EN-US\n")
    start(sandbox)
    wrong = []
    for request, expected in CONFIG_COMMANDS:
        answer = socket_request(sandbox, request).decode()
        if answer != expected:
            wrong.append((request, expected, answer))
    assert wrong == []
    stored = sandbox.read("/tmp/c.ini")
    assert "Flushed=12" in stored
    assert "Unflushed" not in stored
    assert "B=1" in stored
    assert control(sandbox, "VERSION") == ("5.4.9", 0)


# --- Bad input ------------------------------------------------------------------------------

SOCKET_REQUESTS = [
    (b"", 'ERROR: Unknown IPC request ""'),
    (b",,,", 'ERROR: Unknown IPC request ",,,"'),
    (b" \t ", 'ERROR: Unknown IPC request " \t "'),
    (b" version ", "5.4.9"),
    (b"Is Service,", "FALSE"),
    (b"\xff\xfeVERSION", 'ERROR: Unknown IPC request ""'),
    (b"VERSION\x00tail", "5.4.9"),
    (b"A" * 65535, 'ERROR: Unknown IPC request "' + "A" * 65535 + '"'),
    (b"A" * 65536, "ERROR: request too long"),
    (b"A" * 200000, "ERROR: request too long"),
]


def test_odd_socket_requests_get_a_clear_answer(sandbox):
    start(sandbox)
    wrong = []
    for request, expected in SOCKET_REQUESTS:
        answer = socket_request(sandbox, request).decode(errors="replace")
        if answer != expected:
            wrong.append((request[:20], len(request), expected[:60], answer[:60]))
    assert wrong == []
    assert socket_request(sandbox, b"VERSION") == b"5.4.9"


def test_odd_pipe_requests_get_a_clear_answer(sandbox):
    start(sandbox)
    # A writer that opens and closes without a byte gets nothing, and nobody else is hurt.
    os.close(open_request_pipe(sandbox))
    sandbox.wait_log("/tmp/client.log", "IPC Server fgets failed, error")
    assert pipe_request(sandbox, b"VERSION\nIS SERVICE") == b"5.4.9\x01"
    assert pipe_request(sandbox, b"\xff\xfe") == b'ERROR: Unknown IPC request ""\x01'
    assert control(sandbox, "") == ('ERROR: Unknown IPC request "\n"', 2)
    assert control(sandbox, ",,") == ('ERROR: Unknown IPC request ",,"', 2)


def test_an_answer_larger_than_a_pipe_buffer_arrives_whole(sandbox):
    start(sandbox)
    # The pipe takes at most 65,534 bytes of a request; the answer quotes them all.
    answer, status = control(sandbox, "X" * 65535)
    assert answer == 'ERROR: Unknown IPC request "' + "X" * 65534 + '"'
    assert status == 2


def test_socket_peer_that_never_ends_its_request_is_dropped(sandbox):
    start(sandbox)
    stalled = socket_connect(sandbox.path(SOCKET), timeout=20)
    stalled.sendall(b"VERSION")
    # Others are served meanwhile.
    assert socket_request(sandbox, b"VERSION") == b"5.4.9"
    assert control(sandbox, "VERSION") == ("5.4.9", 0)
    # The stalled one is closed without an answer.
    assert read_to_end(stalled) == b""
    stalled.close()
    sandbox.wait_log("/tmp/client.log", "no end byte within")
    # So is one that ends its stream without the end byte.
    assert socket_request(sandbox, b"VERSION", end=False, timeout=10) == b""


def test_silent_peers_cannot_take_every_thread(sandbox):
    start(sandbox)
    silent = [socket_connect(sandbox.path(SOCKET)) for _ in range(128)]
    try:
        assert socket_request(sandbox, b"VERSION") == b"ERROR: too many requests at once"
    finally:
        for sock in silent:
            sock.close()
    deadline = time.time() + PATIENCE
    answer = b""
    while time.time() < deadline and answer != b"5.4.9":
        answer = socket_request(sandbox, b"VERSION")
    assert answer == b"5.4.9"


# --- Permissions ----------------------------------------------------------------------------

def mode_of(box, inside):
    return os.lstat(box.path(inside))


def test_channel_files_are_private_whatever_the_umask(sandbox):
    sandbox.spawn(["sh", "-c", "umask 0; exec %s -l /tmp/client.log -c /tmp/c.ini" % sandbox.BINARY])
    sandbox.wait_log("/tmp/client.log", UP)
    for path, kind, mode in [(REQUEST_PIPE, stat.S_ISFIFO, 0o600), (RESPONSE_PIPE, stat.S_ISFIFO, 0o600),
                             ("/tmp/vedizuda_ipc", stat.S_ISDIR, 0o700), (SOCKET, stat.S_ISSOCK, 0o600)]:
        info = mode_of(sandbox, path)
        assert kind(info.st_mode), path
        assert stat.S_IMODE(info.st_mode) == mode, path
        assert info.st_uid == 0, path


def test_paths_planted_beforehand_are_replaced_not_followed(sandbox):
    sandbox.write("/tmp/victim", "keep me\n")
    os.symlink("/tmp/victim", sandbox.path(RESPONSE_PIPE))
    sandbox.write(REQUEST_PIPE, "not a pipe\n")
    planted_dir = sandbox.path("/tmp/vedizuda_ipc")
    os.mkdir(planted_dir)
    sandbox.write("/tmp/vedizuda_ipc/left", "x")
    os.chown(planted_dir, 65534, 65534)
    os.chmod(planted_dir, 0o777)

    start(sandbox)
    assert control(sandbox, "VERSION") == ("5.4.9", 0)
    assert socket_request(sandbox, b"VERSION") == b"5.4.9"
    assert sandbox.read("/tmp/victim") == "keep me\n"
    assert stat.S_ISFIFO(mode_of(sandbox, RESPONSE_PIPE).st_mode)
    assert stat.S_ISFIFO(mode_of(sandbox, REQUEST_PIPE).st_mode)
    info = mode_of(sandbox, "/tmp/vedizuda_ipc")
    assert (info.st_uid, stat.S_IMODE(info.st_mode)) == (0, 0o700)


def as_nobody(box, *caps):
    extra = []
    if caps:
        extra = ["--inh-caps=" + ",".join("+" + c for c in caps), "--ambient-caps=" + ",".join("+" + c for c in caps)]
    box.install(os.path.join(os.path.dirname(CLIENT_PY), "..", "peers", "patience.py"))
    args = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + extra + [
        "/usr/bin/python3", box.install(CLIENT_PY), SOCKET, "VERSION"]
    return box.run(args).stdout.decode()


def test_socket_refuses_other_users(sandbox):
    start(sandbox)
    # The directory keeps them out; one that can pass it anyway is refused by its uid.
    assert as_nobody(sandbox) == "connect failed: EACCES"
    assert as_nobody(sandbox, "dac_override") == "ERROR: permission denied"
    assert socket_request(sandbox, b"VERSION") == b"5.4.9"


def test_channel_descriptors_are_close_on_exec(sandbox):
    proc = start(sandbox)
    # nsenter execs the client, so proc is the client itself.
    channel = {}
    for fd in os.listdir("/proc/%d/fd" % proc.pid):
        link = os.readlink("/proc/%d/fd/%s" % (proc.pid, fd))
        if link.startswith(("/tmp/vedizuda", "socket:", "anon_inode:[eventfd]")):
            with open("/proc/%d/fdinfo/%s" % (proc.pid, fd)) as f:
                channel[link] = int(f.read().split("flags:")[1].split()[0], 8)
    assert "/tmp/vedizuda" in channel
    assert any(link.startswith("socket:") for link in channel)
    assert {link for link, flags in channel.items() if not flags & 0o2000000} == set()


# --- Load and clients that give up ----------------------------------------------------------

def test_fifty_concurrent_socket_requests_are_all_answered(sandbox):
    start(sandbox)
    requests = [b"VERSION" if i % 2 else b"IS SERVICE" for i in range(50)]
    answers = [None] * len(requests)
    barrier = threading.Barrier(len(requests))

    def ask(i):
        barrier.wait()
        answers[i] = socket_request(sandbox, requests[i], timeout=30)

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(len(requests))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert answers == [b"5.4.9" if i % 2 else b"FALSE" for i in range(len(requests))]


def test_concurrent_one_shot_clients_each_get_their_own_answer(sandbox):
    start(sandbox)
    requests = ["VERSION" if i % 2 else "IS SERVICE" for i in range(12)]
    answers = [None] * len(requests)
    barrier = threading.Barrier(len(requests))

    def ask(i):
        barrier.wait()
        answers[i] = control(sandbox, requests[i])

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(len(requests))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert answers == [("5.4.9", 0) if i % 2 else ("FALSE", 0) for i in range(len(requests))]


def test_a_client_that_gave_up_leaves_no_answer_for_the_next(sandbox):
    proc = start(sandbox)
    # nsenter execs the client, so proc is the client itself.
    pid = proc.pid
    # While the instance cannot answer, a client asks and gives up.
    os.kill(pid, signal.SIGSTOP)
    try:
        fd = open_request_pipe(sandbox)
        os.write(fd, b"VERSION")
        os.close(fd)
        os.close(os.open(sandbox.path(RESPONSE_PIPE), os.O_RDONLY | os.O_NONBLOCK))
    finally:
        os.kill(pid, signal.SIGCONT)
    sandbox.wait_log("/tmp/client.log", "IPC Server dropped an answer of 6 bytes")
    assert control(sandbox, "IS SERVICE") == ("FALSE", 0)
    assert proc.poll() is None


def hammer_once(ask, seen):
    try:
        seen.add(ask().decode())
    except (OSError, TimeoutError):
        seen.add("no channel")


def test_exit_with_requests_in_flight_ends_promptly(sandbox):
    proc = start(sandbox)
    stop = threading.Event()
    seen = set()

    def hammer(ask):
        while not stop.is_set():
            try:
                seen.add(ask())
            except (OSError, TimeoutError):
                seen.add("no channel")

    askers = [lambda: socket_request(sandbox, b"VERSION", timeout=20).decode()] * 8 + [
        lambda: control(sandbox, "VERSION")[0]] * 2
    threads = [threading.Thread(target=hammer, args=(a,)) for a in askers]
    for t in threads:
        t.start()
    time.sleep(0.5)
    # Two exits at once: the second must not start a second shutdown.
    exits = [threading.Thread(target=hammer_once, args=(lambda: socket_request(sandbox, b"EXIT"), seen))
             for _ in range(2)]
    for t in exits:
        t.start()
    try:
        assert proc.wait(timeout=20) == 0
    finally:
        stop.set()
        for t in threads + exits:
            t.join(30)
    # Each request got its answer, a shutdown error, or found the channels already gone.
    expected = ("5.4.9", "OK", "ERROR: client is shutting down", "no channel", "An existing client",
                "No response", "IPC client")
    assert [a for a in seen if a and not a.startswith(expected)] == []


# --- Channels that cannot be made ------------------------------------------------------------

def test_without_channels_only_a_daemon_gives_up(sandbox):
    assert sandbox.run(["mount", "-o", "remount,ro", "/tmp"]).returncode == 0
    proc = sandbox.start_client("-c", "/run/c.ini", log="/run/client.log",
                                wait_for="IPC Server (mknod server pipe /tmp/vedizuda) failed, error 30")
    # In the foreground the client goes on without a control interface.
    time.sleep(0.5)
    assert proc.poll() is None
    assert "IPC available" not in sandbox.read("/run/client.log")
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=15) == 0

    sandbox.vedizuda("-n", "-l", "/run/daemon.log", "-c", "/run/c.ini")
    sandbox.wait_log("/run/daemon.log", "IPC Server (mknod server pipe /tmp/vedizuda) failed")
    deadline = time.time() + PATIENCE
    while time.time() < deadline and clients_inside(sandbox):
        time.sleep(0.05)
    assert clients_inside(sandbox) == []
    assert "running as a service" not in sandbox.read("/run/daemon.log")
