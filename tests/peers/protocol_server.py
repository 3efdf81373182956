"""Protocol test server: the server side of the client's wire protocol, for tests.

Written from the wire format alone, never from the client's code, so that a misreading of
the format shows up as a failing test instead of being repeated on both sides.

Wire format
-----------
Every message is a 33-byte little-endian header followed by its payload::

    offset  size  field
    0       1     type
    1       4     transferTimeout
    5       12    reserved (zero)
    17      8     requestId
    25      4     deviceAddress
    29      4     payloadLength
    33      ...   payload (payloadLength bytes)

On the wire every message travels in a frame: u32 compressedSize, u32 uncompressedSize (both
little-endian), then either the message itself (compressedSize 0) or one LZ4 block (block
format, no frame header) of compressedSize bytes that decodes to the message.
uncompressedSize is 33 + payloadLength; neither size may exceed 0x3200000. A sender
compresses messages longer than the compression limit (384 by default) and sends them stored
when LZ4 does not make them shorter than or equal to the message.

Use from Python (pytest against the real client)::

    with ProtocolServer() as server:
        ... point the client at server.port ...
        peer = server.accept(timeout=10)
        hello = peer.wait_for(MsgType.CLIENT_HELLO, timeout=5)
        peer.send(Message(MsgType.PING_REPLY))

Use from other languages: run ``python3 protocol_server.py SCENARIO``. It listens on
127.0.0.1, prints ``PORT <n>`` as its first line, serves one connection with the scenario and
exits; see SCENARIOS.
"""

import dataclasses
import enum
import socket
import struct
import sys
import threading
import time

import lz4.block

HEADER_SIZE = 33
FRAME_SIZES = struct.Struct("<II")
HEADER = struct.Struct("<BI12sQII")
MAX_FRAME_SIZE = 0x3200000
DEFAULT_COMPRESSION_LIMIT = 384


class MsgType(enum.IntEnum):
    """Message type numbers (the byte at offset 0 of the header)."""

    CLIENT_HELLO = 0
    SERVER_HELLO = 1
    DEVICE_UNBIND_ACK = 7
    CLIENT_READY = 9
    PING = 10
    PING_REPLY = 11
    TIME_REQUEST = 12
    CTRL_TRANSFER = 13
    CTRL_TRANSFER_ACK = 14
    TIME_REPLY = 15
    DEVICE_INFO = 16
    BULK_INT_TRANSFER = 18
    BULK_INT_TRANSFER_ACK = 19
    SERVER_MESSAGE = 24
    USE_DEVICE = 25
    STOP_USING_DEVICE = 35
    ISO_TRANSFER = 36
    ISO_TRANSFER_ACK = 37
    DEVICE_BIND_ACK = 39
    SERVER_CONFIG_CHANGED = 41
    SERVER_MESSAGE_BOX = 45
    SET_DEBUG_LEVEL = 46
    ISO_TRANSFER_COMPACT_ACK = 76
    ISO_TRANSFER_COMPACT = 77
    SERVER_TEXT = 79


class FrameError(Exception):
    """The bytes received are not a valid frame or message."""


@dataclasses.dataclass
class Message:
    """One message. payload_length None means len(payload); set it to lie on purpose."""

    type: int
    payload: bytes = b""
    transfer_timeout: int = 0
    request_id: int = 0
    device_address: int = 0
    payload_length: int = None

    def pack(self):
        length = len(self.payload) if self.payload_length is None else self.payload_length
        header = HEADER.pack(self.type, self.transfer_timeout, bytes(12), self.request_id,
                             self.device_address, length)
        return header + bytes(self.payload)

    @classmethod
    def parse(cls, data):
        """Reads a whole message; its payloadLength must match the bytes given."""
        if len(data) < HEADER_SIZE:
            raise FrameError(f"message of {len(data)} bytes is shorter than its header")
        type_, timeout, _reserved, request_id, address, length = HEADER.unpack_from(data)
        if HEADER_SIZE + length != len(data):
            raise FrameError(f"payloadLength {length} does not match a message of {len(data)} bytes")
        return cls(type_, bytes(data[HEADER_SIZE:]), timeout, request_id, address)

    @property
    def name(self):
        try:
            return MsgType(self.type).name
        except ValueError:
            return str(self.type)


# --- frames -----------------------------------------------------------------------------

def lz4_block(data):
    """The LZ4 block (no size prefix) of data."""
    return lz4.block.compress(bytes(data), store_size=False)


def frame_stored(message_bytes, uncompressed_size=None):
    """A frame carrying the message as it is; uncompressed_size may lie on purpose."""
    size = len(message_bytes) if uncompressed_size is None else uncompressed_size
    return FRAME_SIZES.pack(0, size) + bytes(message_bytes)


def frame_lz4(message_bytes, uncompressed_size=None, block=None):
    """A frame carrying the message as an LZ4 block (or the block given, to corrupt it)."""
    block = lz4_block(message_bytes) if block is None else bytes(block)
    size = len(message_bytes) if uncompressed_size is None else uncompressed_size
    return FRAME_SIZES.pack(len(block), size) + block


def frame_message(message_bytes, compress="auto", limit=DEFAULT_COMPRESSION_LIMIT):
    """Frames a message: 'auto' compresses above limit when LZ4 makes it no longer,
    'always' and 'never' force the choice."""
    if compress == "never":
        return frame_stored(message_bytes)
    if compress == "always":
        return frame_lz4(message_bytes)
    if len(message_bytes) > limit:
        block = lz4_block(message_bytes)
        if len(block) <= len(message_bytes):
            return frame_lz4(message_bytes, block=block)
    return frame_stored(message_bytes)


def unframe(compressed_size, uncompressed_size, data):
    """The message bytes of one frame whose data part has been read; checks every size."""
    if uncompressed_size < HEADER_SIZE or uncompressed_size > MAX_FRAME_SIZE or compressed_size > MAX_FRAME_SIZE:
        raise FrameError(f"bad sizes compressedSize={compressed_size} uncompressedSize={uncompressed_size}")
    if compressed_size == 0:
        return bytes(data)
    try:
        decoded = lz4.block.decompress(bytes(data), uncompressed_size=uncompressed_size)
    except lz4.block.LZ4BlockError as error:
        raise FrameError(f"LZ4 block does not decode: {error}") from error
    if len(decoded) != uncompressed_size:
        raise FrameError(f"LZ4 block decodes to {len(decoded)} bytes, not {uncompressed_size}")
    return decoded


def recv_exactly(sock, count):
    """Exactly count bytes, or None when the stream ends first."""
    chunks = []
    while count > 0:
        chunk = sock.recv(min(count, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        count -= len(chunk)
    return b"".join(chunks)


@dataclasses.dataclass
class Frame:
    """One frame as it came off the wire, and its message."""

    compressed_size: int
    uncompressed_size: int
    message: Message

    @property
    def compressed(self):
        return self.compressed_size != 0


def read_frame(sock):
    """The next frame from the socket; None when the stream ended between frames.
    Raises FrameError for anything malformed, including a stream that ends inside a frame."""
    sizes = recv_exactly(sock, FRAME_SIZES.size)
    if sizes is None:
        return None
    compressed_size, uncompressed_size = FRAME_SIZES.unpack(sizes)
    if uncompressed_size < HEADER_SIZE or uncompressed_size > MAX_FRAME_SIZE or compressed_size > MAX_FRAME_SIZE:
        raise FrameError(f"bad sizes compressedSize={compressed_size} uncompressedSize={uncompressed_size}")
    data = recv_exactly(sock, compressed_size or uncompressed_size)
    if data is None:
        raise FrameError("stream ended inside a frame")
    message = Message.parse(unframe(compressed_size, uncompressed_size, data))
    return Frame(compressed_size, uncompressed_size, message)


# --- one connection ---------------------------------------------------------------------

@dataclasses.dataclass
class Received:
    """A frame the peer received (or the error that ended its reading), with the
    time.monotonic() at which it was complete."""

    timestamp: float
    frame: Frame = None
    error: str = None


class Peer:
    """The server's end of one accepted connection. A background thread reads and records
    every frame; the send methods write from the caller's thread."""

    def __init__(self, sock):
        self.sock = sock
        self.received = []
        self.closed_by_client = False
        self._condition = threading.Condition()
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()

    # receiving

    def _read_loop(self):
        while True:
            try:
                frame = read_frame(self.sock)
            except (FrameError, OSError) as error:
                self._record(Received(time.monotonic(), error=str(error)))
                return
            if frame is None:
                with self._condition:
                    self.closed_by_client = True
                    self._condition.notify_all()
                return
            self._record(Received(time.monotonic(), frame=frame))

    def _record(self, entry):
        with self._condition:
            self.received.append(entry)
            self._condition.notify_all()

    def messages(self):
        """Every message received so far, oldest first."""
        with self._condition:
            return [entry.frame.message for entry in self.received if entry.frame]

    def wait_for(self, msg_type, timeout=5.0, count=1):
        """The count-th received message of msg_type, waiting up to timeout seconds."""
        deadline = time.monotonic() + timeout
        with self._condition:
            while True:
                found = [e.frame for e in self.received if e.frame and e.frame.message.type == msg_type]
                if len(found) >= count:
                    return found[count - 1].message
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no message of type {msg_type} within {timeout} s")
                self._condition.wait(left)

    def wait_closed(self, timeout=5.0):
        """True once the client has closed its side."""
        deadline = time.monotonic() + timeout
        with self._condition:
            while not self.closed_by_client:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._condition.wait(left)
            return True

    def next_frame(self, timeout=5.0, after=0):
        """The first received entry with index >= after, waiting for it."""
        deadline = time.monotonic() + timeout
        with self._condition:
            while len(self.received) <= after:
                left = deadline - time.monotonic()
                if left <= 0 or self.closed_by_client:
                    return None
                self._condition.wait(left)
            return self.received[after]

    # sending

    def send(self, message, compress="auto", limit=DEFAULT_COMPRESSION_LIMIT):
        """Frames and sends one Message."""
        self.send_raw(frame_message(message.pack(), compress, limit))

    def send_raw(self, data):
        """Sends bytes as they are: hand-made frames, pieces of frames."""
        self.sock.sendall(data)

    def trickle(self, data, delay=0.001):
        """Sends data one byte at a time, pausing between bytes."""
        for i in range(len(data)):
            self.sock.sendall(data[i:i + 1])
            time.sleep(delay)

    # misbehaviour

    def send_oversize_sizes(self):
        """Frame sizes one byte over the limit, and nothing after them."""
        self.send_raw(FRAME_SIZES.pack(0, MAX_FRAME_SIZE + 1))

    def send_corrupt_lz4(self, message):
        """An LZ4 frame whose block has its match offsets zeroed, which no decoder accepts."""
        block = bytearray(lz4_block(message.pack()))
        block[:] = bytes([0x1F, 0x00, 0x00, 0x00]) + bytes(block[4:])
        self.send_raw(frame_lz4(message.pack(), block=block))

    def send_wrong_payload_length(self, message, claimed_length):
        """A stored frame whose header claims claimed_length payload bytes."""
        liar = dataclasses.replace(message, payload_length=claimed_length)
        self.send_raw(frame_stored(liar.pack()))

    def close_mid_frame(self, message, sent=None):
        """Sends the first bytes of the message's stored frame (half by default), then closes."""
        frame = frame_stored(message.pack())
        self.send_raw(frame[: len(frame) // 2 if sent is None else sent])
        self.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class ProtocolServer:
    """A listening socket on a loopback address; accept() gives one Peer per connection."""

    def __init__(self, host="127.0.0.1", port=0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.peers = []

    def accept(self, timeout=10.0):
        self.listener.settimeout(timeout)
        sock, _address = self.listener.accept()
        sock.settimeout(None)
        peer = Peer(sock)
        self.peers.append(peer)
        return peer

    def close(self):
        for peer in self.peers:
            peer.close()
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *_exc):
        self.close()


# --- scenarios for tests in other languages -----------------------------------------------

def sample_message(length, msg_type=MsgType.DEVICE_INFO):
    """The scenarios' fixed message: payload byte i is i % 251, device address 0x01020304,
    request id 0x1122334455667788."""
    payload = bytes(i % 251 for i in range(length))
    return Message(msg_type, payload, request_id=0x1122334455667788, device_address=0x01020304)


def scenario_echo(peer, out):
    """Reports every received frame as 'GOT <type> <uncompressedSize> <compressedSize>' and
    sends its message back framed by this server's own choice, until the client closes."""
    index = 0
    while True:
        entry = peer.next_frame(timeout=30, after=index)
        if entry is None or entry.error:
            out.write(f"END {entry.error if entry else 'closed'}\n")
            return
        frame = entry.frame
        out.write(f"GOT {frame.message.type} {frame.uncompressed_size} {frame.compressed_size}\n")
        out.flush()
        peer.send(frame.message)
        index += 1


def scenario_trickle(peer, out):
    """Sends sample_message(100) stored and sample_message(1000) as LZ4, one byte at a time."""
    peer.trickle(frame_stored(sample_message(100).pack()))
    peer.trickle(frame_lz4(sample_message(1000).pack()))
    peer.wait_closed(timeout=30)


def scenario_close_mid_frame(peer, out):
    """Sends half of the stored frame of sample_message(100), then closes."""
    peer.close_mid_frame(sample_message(100))


def scenario_oversize(peer, out):
    """Sends sizes (0, 0x3200001) and waits for the client to close."""
    peer.send_oversize_sizes()
    peer.wait_closed(timeout=30)


def scenario_corrupt_lz4(peer, out):
    """Sends an LZ4 frame of sample_message(1000) with a corrupt block."""
    peer.send_corrupt_lz4(sample_message(1000))
    peer.wait_closed(timeout=30)


def scenario_bad_payload_length(peer, out):
    """Sends sample_message(100) stored with payloadLength 101."""
    peer.send_wrong_payload_length(sample_message(100), 101)
    peer.wait_closed(timeout=30)


SCENARIOS = {
    "echo": scenario_echo,
    "trickle": scenario_trickle,
    "close-mid-frame": scenario_close_mid_frame,
    "oversize": scenario_oversize,
    "corrupt-lz4": scenario_corrupt_lz4,
    "bad-payload-length": scenario_bad_payload_length,
}


def main(argv):
    if len(argv) != 2 or argv[1] not in SCENARIOS:
        sys.stderr.write(f"usage: {argv[0]} {{{'|'.join(SCENARIOS)}}}\n")
        return 2
    with ProtocolServer() as server:
        sys.stdout.write(f"PORT {server.port}\n")
        sys.stdout.flush()
        peer = server.accept(timeout=30)
        SCENARIOS[argv[1]](peer, sys.stdout)
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
