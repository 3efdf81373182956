"""Lets a peer's reading thread stop taking bytes from its socket, as a side that hangs does
(a kernel that no longer reads a device's socket, a server that no longer reads its
connection). What is not read stays in the socket's buffers, so the writer at the other end
finds them full, as it would with the real thing.

The reading thread calls wait(sock) before each recv; any thread calls stop() and resume().
stop() holds the reader before its next recv, even one that already waits for data; end(),
called before the socket is shut down or closed, lets the reader go on for good, to find
the socket's end."""

import select
import socket
import threading


class ReadPause:
    def __init__(self):
        self._condition = threading.Condition()
        self._stopped = False
        self._ended = False
        # A byte here ends the reader's wait for data, so that it looks at _stopped again.
        self._wake_reader, self._wake_writer = socket.socketpair()
        self._wake_reader.setblocking(False)
        self._wake_writer.setblocking(False)

    def stop(self):
        with self._condition:
            self._stopped = True
        self._wake()

    def resume(self):
        with self._condition:
            self._stopped = False
            self._condition.notify_all()

    def end(self):
        with self._condition:
            self._ended = True
            self._condition.notify_all()
        self._wake()

    def _wake(self):
        try:
            self._wake_writer.send(b"\0")
        except OSError:
            pass  # a byte is waiting already, or the pause is closed

    def wait(self, sock):
        """Returns once sock has something to read (or has ended) and reading is on. A socket
        closed meanwhile returns at once: the recv that follows says so."""
        poller = select.poll()
        try:
            poller.register(sock, select.POLLIN)
            poller.register(self._wake_reader, select.POLLIN)
        except ValueError:
            return
        while True:
            with self._condition:
                while self._stopped and not self._ended:
                    self._condition.wait()
                if self._ended:
                    return
            # A TLS socket may hold bytes it has already decrypted: its descriptor then shows
            # nothing more to read, and the recv would get them at once.
            pending = getattr(sock, "pending", None)
            if pending is not None and pending() > 0:
                return
            ready = dict(poller.poll())
            if self._wake_reader.fileno() not in ready:
                return
            try:
                self._wake_reader.recv(64)
            except OSError:
                pass

    def close(self):
        """By the reading thread, once it is done; stop() and end() do nothing after it."""
        self._wake_reader.close()
        self._wake_writer.close()
