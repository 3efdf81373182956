"""Hostile servers: each completes (or skips) the hello and then floods the client.

Built on the framing of protocol_server (written from the wire format). Every mode serves
every connection it accepts until told to stop, so a client that reconnects meets it again.

Modes:
  time      sends the hello, then MSG_TIME_REQUEST as fast as it can and never reads again:
            every request asks for a reply that cannot leave.
  unknown   reads and discards everything, answers the hello, then floods header-only
            messages of a type no client handles (200).
  devices   reads and discards everything, answers the hello, then floods valid device
            announcements (MSG_DEVICE_INFO), each of which the client hands to its main thread.
            With auto-use on, every free device it announces is asked for, and never given.
  acks      announces its devices (half of them as used by this client), then floods bind
            acknowledgements of every status and unbind acknowledgements (released, taken by
            another user, failed) for them, asked for or not.
  texts     floods server texts (MSG_SERVER_TEXT).
  boxes     floods message boxes, single and coalescable (MSG_SERVER_MESSAGE_BOX,
            MSG_SERVER_MESSAGE), each of which the console writes as a log line.
  others    floods the remaining messages the client acts on: the server's own use requests,
            port power, configuration change, time-in-use, reverse client list, remote admin
            and remote exec answers, and compact isochronous replies too short to rebuild.
  corrupt   answers the hello, then a mix of what a broken server sends: messages too short
            for their type, unknown types, a frame whose sizes lie, a corrupt LZ4 block, a
            payloadLength that disagrees with its frame, a frame cut off by a close. The
            broken frames end the connection; the client comes back and it starts over.
  mixed     the long hostile run: valid messages of every type with mutated payloads,
            stored and LZ4, unknown types, short messages, time requests and broken frames,
            chosen at random; reads what the client sends.

Use from Python: FloodServer(mode).start(), .port, .stats(), .stop(). As a script:
python3 flood_server.py MODE [--port N] [--seconds S] prints "PORT n" and runs.
"""

import argparse
import random
import socket
import struct
import sys
import threading
import time

import protocol_messages as pm
from protocol_messages import device_info
from protocol_server import (MAX_FRAME_SIZE, FrameError, Message, MsgType, frame_lz4, frame_message,
                             frame_stored, read_frame, server_hello_payload)

UNHANDLED_TYPE = 200
# The identity the hello gives the client's connection: devices announced with it as their
# user's are this client's own.
CONNECTION_UUID = bytes(range(16))


def _batch(frames, size=256 * 1024):
    """Concatenates the frames until size bytes: one sendall moves many messages."""
    out = bytearray()
    while len(out) < size:
        for f in frames:
            out += f
    return bytes(out)


def _hello(serial):
    hello = server_hello_payload(serial=serial, uuid=CONNECTION_UUID)
    return frame_message(Message(MsgType.SERVER_HELLO, hello).pack())


def _frames(messages):
    return [frame_message(m.pack()) for m in messages]


def _drain_forever(sock):
    try:
        while sock.recv(1 << 16):
            pass
    except OSError:
        return


class FloodServer:
    def __init__(self, mode, host="127.0.0.1", port=0, serial="FLOOD", seed=1):
        self.mode = mode
        self.serial = serial
        self.listener = socket.create_server((host, port), family=socket.AF_INET, reuse_port=False)
        self.port = self.listener.getsockname()[1]
        self.stopped = threading.Event()
        self.random = random.Random(seed)
        self.lock = threading.Lock()
        self.counters = {"connections": 0, "sent": 0}
        self.sockets = []
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stats(self):
        with self.lock:
            return dict(self.counters)

    def stop(self):
        self.stopped.set()
        try:
            self.listener.close()
        except OSError:
            pass
        with self.lock:
            for s in self.sockets:
                try:
                    s.close()
                except OSError:
                    pass
        self.thread.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *_exc):
        self.stop()

    def _accept_loop(self):
        self.listener.settimeout(0.2)
        while not self.stopped.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.counters["connections"] += 1
                self.sockets.append(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _count(self, key, n):
        with self.lock:
            self.counters[key] += n

    def _serve(self, sock):
        try:
            getattr(self, "_serve_" + self.mode)(sock)
        except (OSError, FrameError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def _send(self, sock, data):
        sock.sendall(data)
        self._count("sent", len(data))

    def _open(self, sock, read_on=True):
        """Reads the client hello, answers with the server hello and from then on reads and
        drops whatever the client sends, or nothing at all."""
        sock.settimeout(10.0)
        read_frame(sock)
        sock.settimeout(None)
        if read_on:
            threading.Thread(target=_drain_forever, args=(sock,), daemon=True).start()
        self._send(sock, _hello(self.serial))

    def _flood(self, sock, frames):
        batch = _batch(frames)
        while not self.stopped.is_set():
            self._send(sock, batch)

    # --- modes -----------------------------------------------------------------------------

    def _serve_time(self, sock):
        # Nothing is read after the hello: every reply would pile up on the client's side.
        self._open(sock, read_on=False)
        self._flood(sock, [frame_stored(Message(MsgType.TIME_REQUEST).pack())])

    def _serve_unknown(self, sock):
        self._open(sock)
        self._flood(sock, [frame_stored(Message(UNHANDLED_TYPE).pack())])

    def _serve_devices(self, sock):
        self._open(sock)
        self._flood(sock, [frame_message(device_info(address, state=1).pack()) for address in range(1, 65)])

    def _serve_acks(self, sock):
        self._open(sock)
        addresses = range(1, 17)
        self._send(sock, b"".join(_frames(device_info(a, state=1 if a % 2 else 3,
                                                      bound_uuid=bytes(16) if a % 2 else CONNECTION_UUID)
                                          for a in addresses)))
        acks = [pm.bind_ack(a, status) for a in addresses for status in (1, -1, -3, -6, -7, -8)]
        acks += [pm.unbind_ack(a, status) for a in addresses for status in (0, 2, -1)]
        self._flood(sock, _frames(acks))

    def _serve_texts(self, sock):
        self._open(sock)
        self._flood(sock, _frames([pm.server_text("text %d from the server" % n) for n in range(16)]))

    def _serve_boxes(self, sock):
        self._open(sock)
        self._flood(sock, _frames([pm.server_message_box("box %d" % n) for n in range(8)] +
                                  [pm.server_message("message %d" % n) for n in range(8)]))

    def _serve_others(self, sock):
        self._open(sock)
        self._send(sock, b"".join(_frames(device_info(a, state=1) for a in range(1, 9))))
        self._flood(sock, _frames(
            [pm.server_use_device(a) for a in range(1, 9)] +
            [pm.port_power_ack(-5, 1), pm.server_config_changed(name="Flood", serial="FLOOD"),
             pm.time_in_use_ack(1, 42), pm.list_reverse_clients_ack("10.0.0.1:17600"),
             pm.server_admin_start(b"\x01\x02"), pm.remote_exec_response(b"\x03"),
             Message(MsgType.ISO_TRANSFER_COMPACT_ACK, bytes(12) + b"\xff" * 4, device_address=1)]))

    def _serve_corrupt(self, sock):
        self._open(sock)
        nuisances = _batch([
            frame_stored(Message(MsgType.DEVICE_INFO, b"\x01" * 10).pack()),
            frame_stored(Message(MsgType.DEVICE_BIND_ACK).pack()),
            frame_stored(Message(UNHANDLED_TYPE).pack()),
            frame_stored(Message(MsgType.GET_TIME_IN_USE_ACK, b"\x00").pack()),
        ], size=64 * 1024)
        endings = [
            struct.pack("<II", 0, MAX_FRAME_SIZE + 1),
            frame_lz4(Message(MsgType.SERVER_TEXT, b"x" * 600).pack(), block=b"\xff" * 40),
            frame_stored(Message(MsgType.SERVER_TEXT, b"abc", payload_length=90).pack()),
            frame_stored(Message(MsgType.SERVER_TEXT, b"abcdef" * 100).pack())[:100],
        ]
        for _ in range(20):
            self._send(sock, nuisances)
        self._send(sock, self.random.choice(endings))

    def _serve_mixed(self, sock):
        self._open(sock)
        rnd = random.Random(self.random.random())
        frames, lies = self._mixed_pool()
        while not self.stopped.is_set():
            out = bytearray()
            while len(out) < 256 * 1024:
                out += rnd.choice(frames)
            if rnd.random() < 0.3:
                # A lie about a size ends this connection; the client comes back.
                self._send(sock, bytes(out) + rnd.choice(lies))
                return
            self._send(sock, bytes(out))

    def _mixed_pool(self):
        """Frames made once per server: every type (and some that do not exist) with payloads
        of the lengths handlers check, random or built by the wire format's builders, stored
        and LZ4; and frames that lie about their sizes."""
        with self.lock:
            if getattr(self, "_pool", None):
                return self._pool
            rnd = random.Random(self.random.random())
            types = [int(t) for t in MsgType] + [UNHANDLED_TYPE, 255, 3, 100]
            frames = []
            for _ in range(3000):
                length = rnd.choice([0, 1, 4, 8, 12, 16, 32, 33, 169, 192, 200, 226, 499, 700, 2000, 70000])
                head = rnd.randbytes(min(length, 96))
                payload = head + (bytes(length - len(head)) if rnd.random() < 0.5 else rnd.randbytes(length - len(head)))
                message = Message(rnd.choice(types), payload, request_id=rnd.getrandbits(64),
                                  device_address=rnd.getrandbits(32)).pack()
                frames.append(frame_lz4(message) if rnd.random() < 0.5 else frame_stored(message))
            for address in range(1, 33):
                frames.append(frame_message(device_info(address, state=rnd.choice([0, 1, 3])).pack()))
            frames += [frame_stored(Message(MsgType.TIME_REQUEST).pack())] * 50
            sample = Message(MsgType.SERVER_TEXT, b"text").pack()
            lies = [
                struct.pack("<II", 0, MAX_FRAME_SIZE + 1),
                struct.pack("<II", 10, 70000) + bytes(10),
                frame_stored(sample[:HEADER_PREFIX] + struct.pack("<I", 999) + sample[HEADER_PREFIX + 4:]),
                frame_lz4(Message(MsgType.SERVER_TEXT, b"y" * 900).pack(), block=rnd.randbytes(30)),
                struct.pack("<II", 0, 20),
            ]
            self._pool = (frames, lies)
            return self._pool


# The payloadLength field sits at offset 29 of the header.
HEADER_PREFIX = 29


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["time", "unknown", "devices", "acks", "texts", "boxes", "others", "corrupt",
                                         "mixed"])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=0)
    args = parser.parse_args(argv)
    server = FloodServer(args.mode, port=args.port).start()
    print("PORT", server.port, flush=True)
    try:
        if args.seconds:
            time.sleep(args.seconds)
        else:
            while True:
                time.sleep(3600)
    except KeyboardInterrupt:
        pass
    server.stop()
    print("STATS", server.stats(), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
