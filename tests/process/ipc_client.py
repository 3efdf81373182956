"""A control client written from the channel formats, for tests that must send what the
program's own -t client never sends (raw bytes, no end byte, a client that gives up) or
talk to the socket channel, which the -t client does not use.

Run as a script inside a namespace: python3 ipc_client.py SOCKET_PATH REQUEST prints the
answer (used to talk to the socket as another user).
"""

import errno
import os
import select
import socket
import sys
import threading
import time
from patience import PATIENCE

SOCKET = "/tmp/vedizuda_ipc/socket"
REQUEST_PIPE = "/tmp/vedizuda"
RESPONSE_PIPE = "/tmp/vedizuda_response"


def _as_bytes(request):
    return request.encode() if isinstance(request, str) else request


def socket_connect(path, timeout=PATIENCE):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.connect(path)
    return sock


def read_to_end(sock):
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def socket_request_at(path, request, end=True, timeout=PATIENCE):
    """One request on the socket at path; the answer is everything up to the server's close."""
    with socket_connect(path, timeout) as sock:
        try:
            sock.sendall(_as_bytes(request) + (b"\x04" if end else b""))
            if not end:
                sock.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may answer and close before it has read everything
        return read_to_end(sock)


def socket_request(box, request, end=True, timeout=PATIENCE):
    return socket_request_at(box.path(SOCKET), request, end, timeout)


def ask(box, request, timeout=PATIENCE):
    """The answer to one request, for a test that needs only the answer: the socket, waited for
    with the test's patience. The -t client's budgets are the product's, for its own tests; a
    loaded machine runs past them."""
    return socket_request(box, request, timeout=timeout).decode()


def ask_by_pipe(box, request, timeout=PATIENCE):
    """The same through the pipes, for a test that refuses the client new threads: the pipe
    thread is always there, while the socket serves each request on a thread of its own."""
    return pipe_request(box, request, timeout=timeout)[:-1].decode()


class Asking:
    """One request asked on a thread of the test's, for an answer that waits for the test to
    act first (USE waits for the server's bind acknowledgement)."""

    def __init__(self, box, request, timeout=PATIENCE):
        self._answer = None
        self._error = None
        self._thread = threading.Thread(target=self._ask, args=(box, request, timeout), daemon=True)
        self._thread.start()

    def _ask(self, box, request, timeout):
        try:
            self._answer = ask(box, request, timeout)
        except Exception as error:  # handed to answer()
            self._error = error

    def done(self):
        return not self._thread.is_alive()

    def answer(self, timeout=PATIENCE):
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise TimeoutError("no answer within %ss" % timeout)
        if self._error is not None:
            raise self._error
        return self._answer


def open_request_pipe(box, budget=PATIENCE):
    """Opens the request pipe for writing; the server closes it while it serves a request."""
    deadline = time.time() + budget
    while True:
        try:
            return os.open(box.path(REQUEST_PIPE), os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO or time.time() > deadline:
                raise
            time.sleep(0.02)


def pipe_request(box, request, timeout=PATIENCE):
    """One request over the pipes; the answer's raw bytes, 0x01 terminator included."""
    fd = open_request_pipe(box, timeout)
    try:
        os.write(fd, _as_bytes(request))
    finally:
        os.close(fd)
    response = os.open(box.path(RESPONSE_PIPE), os.O_RDONLY | os.O_NONBLOCK)
    answer = b""
    deadline = time.time() + timeout
    try:
        while not answer.endswith(b"\x01"):
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("no answer to %r; got %r" % (request[:40], answer[:80]))
            readable, _, _ = select.select([response], [], [], left)
            if not readable:
                continue
            chunk = os.read(response, 65536)
            if not chunk:
                time.sleep(0.01)  # no writer yet
            answer += chunk
    finally:
        os.close(response)
    return answer


if __name__ == "__main__":
    try:
        sys.stdout.write(socket_request_at(sys.argv[1], sys.argv[2].encode()).decode(errors="replace"))
    except OSError as e:
        sys.stdout.write("connect failed: %s" % errno.errorcode.get(e.errno, e.errno))
        sys.exit(1)
