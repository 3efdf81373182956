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
exits; see SCENARIOS. ``python3 protocol_server.py hub [options]`` serves every connection as a
server would (hello, ping replies, scripted messages, misbehaviour), reports each event as a
line and takes commands on standard input; see HubServer and hub_main.

A server's side of whole sessions, for pytest::

    with HubServer(serial="HUB1") as hub:
        ... point the client at hub.port ...
        session = hub.wait_session()
        session.wait_for(MsgType.CLIENT_READY, timeout=10)

The server may also open the connection itself, towards a client's reverse listener:
``python3 protocol_server.py connect PORT SCENARIO [CERTIFICATE KEY]`` (as the TLS server when
given a certificate; see connect_main), or connect_out from Python.
"""

import dataclasses
import enum
import socket
import struct
import sys
import threading
import time

import lz4.block
from patience import PATIENCE
from read_pause import ReadPause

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
    CLEAR_HALT = 26
    CLEAR_HALT_ACK = 27
    ABORT_ENDPOINT = 30
    ABORT_ENDPOINT_ACK = 31
    STOP_USING_DEVICE = 35
    ISO_TRANSFER = 36
    ISO_TRANSFER_ACK = 37
    DEVICE_BIND_ACK = 39
    RENAME_SERVER = 40
    SERVER_CONFIG_CHANGED = 41
    SET_DEVICE_NICKNAME = 42
    SERVER_MESSAGE_BOX = 45
    SET_DEBUG_LEVEL = 46
    CUSTOM_DEVICE_EVENT = 47
    PORT_POWER = 48
    PORT_POWER_ACK = 49
    SERVER_ADMIN_REQUEST = 54
    SERVER_ADMIN_START = 55
    REMOTE_EXEC_REQUEST = 56
    REMOTE_EXEC_RESPONSE = 57
    IGNORE_DEVICE = 61
    REVERSE_CLIENT_62 = 62
    REVERSE_CLIENT_63 = 63
    LIST_REVERSE_CLIENTS = 64
    LIST_REVERSE_CLIENTS_ACK = 65
    DEVICE_PASSWORD = 66
    SERVER_USE_DEVICE = 67
    ENCRYPTED_REQUEST = 69
    TOGGLE_FARREACH = 75
    ISO_TRANSFER_COMPACT_ACK = 76
    ISO_TRANSFER_COMPACT = 77
    SERVER_REQUEST_78 = 78
    SERVER_TEXT = 79
    SERVER_TEXT_REQUEST_80 = 80
    GET_TIME_IN_USE = 81
    GET_TIME_IN_USE_ACK = 82
    CLAIM_PORT = 83
    RELEASE_PORT = 84


class FrameError(Exception):
    """The bytes received are not a valid frame or message."""


@dataclasses.dataclass
class Message:
    """One message. payload_length None means len(payload); set it to lie on purpose.
    reserved holds the 12 header bytes at offset 5 as they were received (zero when built)."""

    type: int
    payload: bytes = b""
    transfer_timeout: int = 0
    request_id: int = 0
    device_address: int = 0
    payload_length: int = None
    reserved: bytes = bytes(12)

    def pack(self):
        length = len(self.payload) if self.payload_length is None else self.payload_length
        header = HEADER.pack(self.type, self.transfer_timeout, bytes(self.reserved), self.request_id,
                             self.device_address, length)
        return header + bytes(self.payload)

    @classmethod
    def parse(cls, data):
        """Reads a whole message; its payloadLength must match the bytes given."""
        if len(data) < HEADER_SIZE:
            raise FrameError(f"message of {len(data)} bytes is shorter than its header")
        type_, timeout, reserved, request_id, address, length = HEADER.unpack_from(data)
        if HEADER_SIZE + length != len(data):
            raise FrameError(f"payloadLength {length} does not match a message of {len(data)} bytes")
        return cls(type_, bytes(data[HEADER_SIZE:]), timeout, request_id, address, reserved=bytes(reserved))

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


def check_frame_sizes(compressed_size, uncompressed_size):
    """Raises FrameError unless the two sizes of a frame can be those of a message."""
    if uncompressed_size < HEADER_SIZE or uncompressed_size > MAX_FRAME_SIZE or compressed_size > MAX_FRAME_SIZE:
        raise FrameError(f"bad sizes compressedSize={compressed_size} uncompressedSize={uncompressed_size}")


def unframe(compressed_size, uncompressed_size, data):
    """The message bytes of one frame whose data part has been read; checks every size."""
    check_frame_sizes(compressed_size, uncompressed_size)
    if compressed_size == 0:
        return bytes(data)
    try:
        decoded = lz4.block.decompress(bytes(data), uncompressed_size=uncompressed_size)
    except lz4.block.LZ4BlockError as error:
        raise FrameError(f"LZ4 block does not decode: {error}") from error
    if len(decoded) != uncompressed_size:
        raise FrameError(f"LZ4 block decodes to {len(decoded)} bytes, not {uncompressed_size}")
    return decoded


def recv_exactly(sock, count, pause=None):
    """Exactly count bytes, or None when the stream ends first. pause (a ReadPause) may hold
    the reading back before each recv."""
    chunks = []
    while count > 0:
        if pause is not None:
            pause.wait(sock)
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


def read_frame(sock, pause=None):
    """The next frame from the socket; None when the stream ended between frames.
    Raises FrameError for anything malformed, including a stream that ends inside a frame."""
    sizes = recv_exactly(sock, FRAME_SIZES.size, pause)
    if sizes is None:
        return None
    compressed_size, uncompressed_size = FRAME_SIZES.unpack(sizes)
    # Before the data is read: a corrupt size must not make the server wait for gigabytes.
    check_frame_sizes(compressed_size, uncompressed_size)
    data = recv_exactly(sock, compressed_size or uncompressed_size, pause)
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
        # Replies of emulated devices are sent from timers and other sessions' threads too.
        self._send_lock = threading.Lock()
        self._pause = ReadPause()
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()

    # receiving

    def stop_reading(self):
        """Takes nothing more from the socket, as a server that hangs: the client's messages
        stay in the socket's buffers (and then in the client) until resume_reading(). close()
        still ends the connection."""
        self._pause.stop()

    def resume_reading(self):
        self._pause.resume()

    def _read_loop(self):
        try:
            self._read_frames()
        finally:
            self._pause.close()

    def _read_frames(self):
        while True:
            try:
                frame = read_frame(self.sock, self._pause)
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

    def wait_for(self, msg_type, timeout=PATIENCE, count=1):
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

    def wait_closed(self, timeout=PATIENCE):
        """True once the client has closed its side."""
        deadline = time.monotonic() + timeout
        with self._condition:
            while not self.closed_by_client:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._condition.wait(left)
            return True

    def next_frame(self, timeout=PATIENCE, after=0):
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
        with self._send_lock:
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
        self._pause.end()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class ProtocolServer:
    """A listening socket (on loopback unless told otherwise); accept() gives one Peer per
    connection."""

    def __init__(self, host="127.0.0.1", port=0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.peers = []

    def accept(self, timeout=PATIENCE):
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

_sample_payloads = {}


def sample_payload(length):
    """length bytes of the sample pattern: byte i is i % 251."""
    payload = _sample_payloads.get(length)
    if payload is None:
        payload = bytes(i % 251 for i in range(length))
        _sample_payloads[length] = payload
    return payload


def sample_message(length, msg_type=MsgType.DEVICE_INFO):
    """The scenarios' fixed message: payload byte i is i % 251, device address 0x01020304,
    request id 0x1122334455667788."""
    return Message(msg_type, sample_payload(length), request_id=0x1122334455667788, device_address=0x01020304)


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


def sample_payload_ok(message):
    """True when the message carries the sample pattern of sample_message."""
    return message.payload == sample_payload(len(message.payload))


DUPLEX_LENGTHS = (0, 100, 383, 384, 385, 1000, 5000, 20000)


def scenario_duplex(peer, out):
    """Sends sample_message of the lengths in DUPLEX_LENGTHS, round after round, while reading
    whatever the client sends meanwhile, until the client sends MSG_PING: then it stops
    sending, answers MSG_PING_REPLY, waits for the client to close and reports
    'DUPLEX SENT <n> RECEIVED <m> BAD <b> [error]'. RECEIVED counts the messages before the
    ping, BAD those whose payload is not the sample pattern, and error is what ended the
    reading, if anything but the client's close did."""
    sent = 0
    index = 0
    pinged = False
    try:
        while not pinged and not peer.closed_by_client:
            entry = peer.next_frame(timeout=0, after=index)
            while entry is not None:
                index += 1
                if entry.frame and entry.frame.message.type == MsgType.PING:
                    pinged = True
                entry = peer.next_frame(timeout=0, after=index)
            if not pinged:
                peer.send(sample_message(DUPLEX_LENGTHS[sent % len(DUPLEX_LENGTHS)]))
                sent += 1
        if pinged:
            peer.send(Message(MsgType.PING_REPLY))
    except OSError:
        pass
    peer.wait_closed(timeout=10)
    received = [m for m in peer.messages() if m.type != MsgType.PING]
    bad = sum(1 for message in received if not sample_payload_ok(message))
    errors = [entry.error for entry in peer.received if entry.error]
    out.write(f"DUPLEX SENT {sent} RECEIVED {len(received)} BAD {bad} {' '.join(errors)}\n")
    out.flush()


SCENARIOS = {
    "echo": scenario_echo,
    "duplex": scenario_duplex,
    "trickle": scenario_trickle,
    "close-mid-frame": scenario_close_mid_frame,
    "oversize": scenario_oversize,
    "corrupt-lz4": scenario_corrupt_lz4,
    "bad-payload-length": scenario_bad_payload_length,
}



# --- the server's side of a session: hello, keep-alive, device table, misbehaviour ----------
#
# Server hello (MSG_SERVER_HELLO) payload; a field is present only when payloadLength reaches
# its end, so a hello may be cut anywhere to imitate older or broken servers:
#
#     offset  size  field
#     0       1     protocol version (8)
#     1       128   server name, UTF-8, zero-terminated
#     129     37    server serial, UTF-8, zero-terminated
#     166     2     reserved
#     168     16    connection identity
#     184     3     version major, minor, revision
#     187     1     remote administration (1 = allowed)
#     188     256   server host name
#     444     256   server interface name
#     700     1     Farreach available
#     701     1     Farreach enabled
#     702     16    Farreach identity
#     718     4     Farreach PIN bytes
#     722     1     Farreach authorization (signed)
#     723     1     USB Attached SCSI pass-through
#
# Client hello (MSG_CLIENT_HELLO) payload: user name at 0 and host name at 64, each 64 bytes of
# UTF-8 cut at 63 bytes and zero-filled. MSG_CLIENT_READY, MSG_PING, MSG_PING_REPLY and
# MSG_TIME_REQUEST are header only; MSG_TIME_REPLY carries a u32 LE of seconds since 1970.

SERVER_HELLO_FULL_LENGTH = 724
PROTOCOL_VERSION = 8


def raw_bytes(value, size=None):
    """bytes from bytes, a hex string, or a {"hex": ...} object (for JSON callers); cut or
    zero-padded to size bytes when a size is given."""
    if isinstance(value, dict):
        value = value["hex"]
    if isinstance(value, str):
        value = bytes.fromhex(value)
    value = bytes(value)
    if size is not None:
        value = value[:size].ljust(size, b"\0")
    return value


def text_bytes(value, size):
    """What goes into a text field of size bytes: a str as UTF-8 cut to size - 1 bytes, so the
    field ends with a zero byte; bytes (or {"hex": ...}) cut to size, to imitate servers that
    fill a field to its last byte."""
    if isinstance(value, str):
        return value.encode("utf-8")[: size - 1]
    return raw_bytes(value)[:size]


def put_text(buffer, offset, size, value):
    """Writes a text into the zero-filled field of size bytes at offset."""
    data = text_bytes(value, size)
    buffer[offset:offset + len(data)] = data


def cut_or_pad(payload, length):
    """The payload cut to length bytes, or zero-padded up to it."""
    payload = bytes(payload)
    return payload[:length] if length <= len(payload) else payload + bytes(length - len(payload))


def server_hello_payload(version=PROTOCOL_VERSION, name="Test Hub", serial="TESTSERIAL",
                         uuid=bytes(range(16)), major=6, minor=1, revision=0, remote_admin=False,
                         hostname="testhub", interface="lo", farreach_available=0,
                         farreach_enabled=0, farreach_id=bytes(16), farreach_pin=bytes(4),
                         farreach_authorized=0, uasp=0, length=SERVER_HELLO_FULL_LENGTH):
    """A server hello payload cut (or zero-padded) to length bytes."""
    p = bytearray(SERVER_HELLO_FULL_LENGTH)
    p[0] = version & 0xFF
    put_text(p, 1, 128, name)
    put_text(p, 129, 37, serial)
    p[168:184] = raw_bytes(uuid, 16)
    p[184], p[185], p[186] = major, minor, revision
    p[187] = 1 if remote_admin else 0
    put_text(p, 188, 256, hostname)
    put_text(p, 444, 256, interface)
    p[700], p[701] = farreach_available, farreach_enabled
    p[702:718] = raw_bytes(farreach_id, 16)
    p[718:722] = raw_bytes(farreach_pin, 4)
    p[722] = farreach_authorized & 0xFF
    p[723] = uasp
    return cut_or_pad(p, length)


def client_hello_names(payload):
    """(user name, host name) of a client hello payload."""
    def text(field):
        return field.split(b"\0", 1)[0].decode("utf-8", "replace")
    return text(payload[0:64]), text(payload[64:128])


# Steps after which a session can be told to close its side (close_after).
CLOSE_STEPS = ("accept", "client-hello", "server-hello", "client-ready")


# The identity a HubDevice in use by another client reports as its user's connection.
OTHER_CLIENT_UUID = bytes([0xEE]) * 16


@dataclasses.dataclass
class HubDevice:
    """One device of a hub's device table, kept per session: announced with MSG_DEVICE_INFO
    after MSG_CLIENT_READY and used and released on request, as a server does:

    - MSG_USE_DEVICE: the next of bind_statuses when any are left; else -7 (a password is
      needed) for a device with a password, -6 (queued) for one another client uses, 1 for a
      free one. Status 1 is the whole answer a client's driver reads (speed, descriptors,
      name) and is followed by the device's new MSG_DEVICE_INFO: in use, with the session's
      connection identity as its user's.
    - MSG_DEVICE_PASSWORD: status 1 as above when the digest is that of password (the form of
      protocol_messages.device_password), else -8.
    - MSG_STOP_USING_DEVICE: for a device this client uses, MSG_DEVICE_UNBIND_ACK 0 and the
      device announced free; for any other, status -1.
    Requests for addresses outside the table get no answer, as before the table existed.
    answer_delay holds every answer back that many seconds (on a timer thread), as a busy
    server would. The session's kick() and free() stand for another client taking the device
    and letting it go, give() for the device reported in use by this client."""

    address: int
    vendor_id: int = 0x046D
    product_id: int = 0xC52B
    product: str = "Widget"
    serial: str = ""
    password: str = None
    used_by_other: bool = False
    bind_statuses: list = dataclasses.field(default_factory=list)
    answer_delay: float = 0.0


@dataclasses.dataclass
class HubBehaviour:
    """How a HubServer answers. hello_length cuts the hello; silent sends nothing at all;
    after_ready is the scripted table of messages (device announcements and the like) sent
    once MSG_CLIENT_READY has arrived. device_host (a device_host.DeviceHost) serves emulated
    USB devices: announced after the scripted table, bound, released and answered. devices
    (HubDevice entries) is the device table for the device-use tests: who uses which device,
    bind statuses, passwords."""

    serial: str = "TESTSERIAL"
    name: str = "Test Hub"
    hostname: str = "testhub"
    server_version: tuple = (6, 1, 0)
    uasp: int = 0
    version: int = PROTOCOL_VERSION
    hello_length: int = SERVER_HELLO_FULL_LENGTH
    send_hello: bool = True
    reply_pings: bool = True
    silent: bool = False
    close_after: str = None
    messages_before_hello: list = dataclasses.field(default_factory=list)
    after_ready: list = dataclasses.field(default_factory=list)
    uuid: bytes = bytes(range(16))
    device_host: object = None
    devices: list = dataclasses.field(default_factory=list)  # HubDevice entries


class HubSession:
    """One accepted connection served as a server would: answers the client hello with the
    server hello, pings with ping replies, sends the scripted messages after MSG_CLIENT_READY,
    and misbehaves as told. Every event is also written to out as one line:
    ACCEPT n, GOT n <type> <payloadLength> <deviceAddress> <payload hex>, CLOSED n, ERROR n."""

    def __init__(self, number, peer, behaviour, out=None, out_lock=None, server=None):
        self.number = number
        self.peer = peer
        self.behaviour = behaviour
        self.server = server
        self.uuid = behaviour.uuid
        self.out = out
        self.out_lock = out_lock or threading.Lock()
        self.silent = behaviour.silent
        self.stopped = False
        # Per message type, how many received messages expect() has already compared.
        self._compared = {}
        self.closed_by_server = False
        # address -> [HubDevice, user]: user is None (free), "client" or "other".
        self._table_lock = threading.Lock()
        self.table = {d.address: [dataclasses.replace(d, bind_statuses=list(d.bind_statuses)),
                                  "other" if d.used_by_other else None] for d in behaviour.devices}
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _report(self, line):
        if self.out is None:
            return
        with self.out_lock:
            self.out.write(line + "\n")
            self.out.flush()

    report = _report

    def server_sessions(self):
        """The sessions of this session's server that are still open (itself at least)."""
        sessions = self.server.sessions if self.server is not None else [self]
        return [s for s in list(sessions) if not s.stopped and not s.peer.closed_by_client]

    def _serve(self):
        try:
            self._serve_session()
        finally:
            if self.behaviour.device_host is not None:
                self.behaviour.device_host.session_closed(self)

    def _serve_session(self):
        self._report(f"ACCEPT {self.number}")
        b = self.behaviour
        if b.close_after == "accept":
            self.close()
            return
        for message in b.messages_before_hello:
            self.send(message)
        index = 0
        while not self.stopped:
            entry = self.peer.next_frame(timeout=0.2, after=index)
            if entry is None:
                if self.peer.closed_by_client:
                    self._report(f"CLOSED {self.number}")
                    return
                continue
            index += 1
            if entry.error:
                if not self.closed_by_server:
                    self._report(f"ERROR {self.number} {entry.error}")
                return
            self._handle(entry.frame.message)

    def _handle(self, message):
        b = self.behaviour
        if b.device_host is not None and b.device_host.handles(message):
            b.device_host.handle(self, message)
            return
        self._report(f"GOT {self.number} {message.type} {len(message.payload)} {message.device_address} "
                     f"{message.payload.hex()}")
        if message.type == MsgType.CLIENT_HELLO:
            if b.close_after == "client-hello":
                self.close()
                return
            if b.send_hello and not self.silent:
                self.send_hello()
            if b.close_after == "server-hello":
                self.close()
        elif message.type == MsgType.CLIENT_READY:
            if b.close_after == "client-ready":
                self.close()
                return
            for scripted in b.after_ready:
                self.send(scripted)
            if b.device_host is not None:
                for announcement in b.device_host.announcements():
                    self.send(announcement)
            for address in list(self.table):
                self.announce(address)
        elif message.type == MsgType.PING and b.reply_pings and not self.silent:
            self.send(Message(MsgType.PING_REPLY))
        elif (message.type in (MsgType.USE_DEVICE, MsgType.DEVICE_PASSWORD, MsgType.STOP_USING_DEVICE)
              and message.device_address in self.table):
            self._table_request(message)

    # --- the device table ---

    def announce(self, address, state=None):
        """Sends the device's MSG_DEVICE_INFO as the table has it (state overrides the byte)."""
        import protocol_messages as pm
        with self._table_lock:
            device, user = self.table[address]
        if state is None:
            state = 0x01 if user is None else 0x03
        if not state & 0x02:
            user = None
        bound = {None: bytes(16), "client": self.behaviour.uuid, "other": OTHER_CLIENT_UUID}[user]
        self.send(pm.device_info(address, vendor_id=device.vendor_id, product_id=device.product_id,
                                 product=device.product, serial=device.serial, state=state, bound_uuid=bound,
                                 client_id="" if user is None else "someone"))

    def kick(self, address):
        """Another client takes the device: MSG_DEVICE_UNBIND_ACK 2 when this client used it,
        then the device announced in use by the other."""
        import protocol_messages as pm
        with self._table_lock:
            entry = self.table[address]
            held = entry[1] == "client"
            entry[1] = "other"
        if held:
            self.send(pm.unbind_ack(address, 2))
        self.announce(address)

    def give(self, address):
        """The device reported in use by this client, as after a use."""
        with self._table_lock:
            self.table[address][1] = "client"
        self.announce(address)

    def free(self, address):
        """The device's user lets it go: announced free."""
        with self._table_lock:
            self.table[address][1] = None
        self.announce(address)

    def user_of(self, address):
        with self._table_lock:
            return self.table[address][1]

    def _table_request(self, message):
        entry = self.table[message.device_address]
        if entry[0].answer_delay > 0:
            threading.Timer(entry[0].answer_delay, self._answer_table_request, (message,)).start()
        else:
            self._answer_table_request(message)

    def _answer_table_request(self, message):
        import protocol_messages as pm
        address = message.device_address
        with self._table_lock:
            entry = self.table[address]
            if message.type == MsgType.STOP_USING_DEVICE:
                status = 0 if entry[1] == "client" else -1
                if status == 0:
                    entry[1] = None
            elif entry[0].bind_statuses:
                status = entry[0].bind_statuses.pop(0)
            elif message.type == MsgType.DEVICE_PASSWORD:
                expected = pm.device_password(address, entry[0].password or "").payload
                status = 1 if entry[0].password is not None and message.payload == expected else -8
            elif entry[0].password is not None:
                status = -7
            elif entry[1] == "other":
                status = -6
            else:
                status = 1
            if status == 1 and message.type != MsgType.STOP_USING_DEVICE:
                entry[1] = "client"
        if message.type == MsgType.STOP_USING_DEVICE:
            self.send(pm.unbind_ack(address, status))
            if status == 0:
                self.announce(address)
            return
        if status != 1:
            self.send(pm.bind_ack(address, status))
            return
        device = entry[0]
        descriptor = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0, 0, 0, 64, device.vendor_id, device.product_id,
                                 0x0100, 0, 0, 0, 1)
        configuration = pm.configuration_descriptor([(0, 0, 0xFF, 0, 0)])
        self.send(pm.bind_ack(address, 1, speed=3, descriptors=descriptor + configuration, name=device.product))
        self.announce(address)

    def send_hello(self, **overrides):
        b = self.behaviour
        major, minor, revision = b.server_version
        fields = dict(version=b.version, name=b.name, serial=b.serial, length=b.hello_length, hostname=b.hostname,
                      major=major, minor=minor, revision=revision, uasp=b.uasp, uuid=b.uuid)
        fields.update(overrides)
        self.send(Message(MsgType.SERVER_HELLO, server_hello_payload(**fields)))

    def send(self, message):
        try:
            self.peer.send(message)
        except OSError:
            pass

    def send_time_request(self):
        self.send(Message(MsgType.TIME_REQUEST))

    def close(self):
        self.closed_by_server = True
        self.stopped = True
        self.peer.close()

    def wait_for(self, msg_type, timeout=PATIENCE, count=1):
        return self.peer.wait_for(msg_type, timeout=timeout, count=count)

    def wait_closed(self, timeout=PATIENCE):
        return self.peer.wait_closed(timeout)

    def expect(self, expected, timeout=PATIENCE):
        """Compares the next received message of the expected message's type (one that no
        earlier expect compared) with it, header and payload byte for byte. The report line:
        MATCH n type, MISMATCH n type expected=<hex> got=<hex>, or MISSING n type."""
        msg_type = expected.type
        count = self._compared.get(msg_type, 0) + 1
        try:
            got = self.wait_for(msg_type, timeout=timeout, count=count)
        except TimeoutError:
            return f"MISSING {self.number} {msg_type}"
        self._compared[msg_type] = count
        if got.pack() == expected.pack():
            return f"MATCH {self.number} {msg_type}"
        return f"MISMATCH {self.number} {msg_type} expected={expected.pack().hex()} got={got.pack().hex()}"


class HubServer:
    """A server that serves every connection it accepts with a HubSession, on a background
    thread. Several may run at once, on different ports, with the same serial or not."""

    def __init__(self, behaviour=None, host="127.0.0.1", port=0, out=None, **fields):
        self.behaviour = behaviour or HubBehaviour(**fields)
        self.server = ProtocolServer(host, port)
        self.port = self.server.port
        self.out = out
        self.out_lock = threading.Lock()
        self.sessions = []
        self._condition = threading.Condition()
        self._stopped = False
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def _accept_loop(self):
        self.server.listener.settimeout(0.2)
        while not self._stopped:
            try:
                sock, _address = self.server.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.settimeout(None)
            peer = Peer(sock)
            with self._condition:
                session = HubSession(len(self.sessions) + 1, peer, self.behaviour, self.out, self.out_lock, self)
                self.sessions.append(session)
                self._condition.notify_all()

    def wait_session(self, number=1, timeout=PATIENCE):
        """The number-th accepted session (1 is the first), waiting for it."""
        deadline = time.monotonic() + timeout
        with self._condition:
            while len(self.sessions) < number:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no connection number {number} within {timeout} s")
                self._condition.wait(left)
            return self.sessions[number - 1]

    def session_count(self):
        with self._condition:
            return len(self.sessions)

    def close(self):
        self._stopped = True
        self._thread.join()
        for session in list(self.sessions):
            session.close()
        self.server.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *_exc):
        self.close()


HUB_COMMANDS = """commands on standard input, one per line (n: a session number, or "all"):
  close n            close the server's side
  time n             send MSG_TIME_REQUEST
  silence n          stop answering (no hello, no ping replies)
  send n TYPE ADDRESS [HEX]   send a message with that type, device address and payload
  hello n [VERSION [LENGTH]]  send a server hello now
  make n JSON        send the message protocol_messages.SERVER_MESSAGES builds from
                     {"kind": name, arguments...}; bytes as hex strings
  expect n JSON      compare the next received request of its type with the one
                     protocol_messages.CLIENT_REQUESTS builds; prints MATCH, MISMATCH or MISSING
  show JSON          print the message SERVER_MESSAGES builds, as
                     BUILT 0 <type> <payloadLength> <deviceAddress> <payload hex>
  withhold ADDRESS SECONDS    delay the next data-phase bulk IN reply of an emulated device
  lie ADDRESS TYPE            answer the next data-phase bulk IN request of an emulated device
                              with a reply of TYPE (14 control, 27 clear halt) instead
  quit
emulated devices (--disk) report BOUND, RELEASED, CLEAR-HALT, ABORT, WITHHOLD, LATE and LIE
lines instead of GOT lines for their requests."""


def _hub_command(hub, line):
    words = line.split()
    if not words:
        return True
    if words[0] == "quit":
        return False
    if len(words) < 2:
        return True
    if words[0] == "withhold" and len(words) == 3:
        hub.behaviour.device_host.withhold(int(words[1]), float(words[2]))
        hub.out.write(f"WITHHOLDING 0 {words[1]}\n")
        hub.out.flush()
        return True
    if words[0] == "lie" and len(words) == 3:
        hub.behaviour.device_host.lie(int(words[1]), int(words[2]))
        hub.out.write(f"LYING 0 {words[1]}\n")
        hub.out.flush()
        return True
    if words[0] == "show":
        import json
        import protocol_messages
        built = protocol_messages.build(protocol_messages.SERVER_MESSAGES, json.loads(line.split(None, 1)[1]))
        with hub.out_lock:
            sys.stdout.write(f"BUILT 0 {built.type} {len(built.payload)} {built.device_address} {built.payload.hex()}\n")
            sys.stdout.flush()
        return True
    targets = hub.sessions if words[1] == "all" else [hub.wait_session(int(words[1]))]
    if words[0] in ("make", "expect"):
        import json
        import protocol_messages
        description = json.loads(line.split(None, 2)[2])
        for session in list(targets):
            if words[0] == "make":
                session.send(protocol_messages.build(protocol_messages.SERVER_MESSAGES, description))
            else:
                session._report(session.expect(protocol_messages.build(protocol_messages.CLIENT_REQUESTS, description)))
        return True
    for session in list(targets):
        if words[0] == "close":
            session.close()
        elif words[0] == "time":
            session.send_time_request()
        elif words[0] == "silence":
            session.silent = True
        elif words[0] == "send" and len(words) >= 4:
            payload = bytes.fromhex(words[4]) if len(words) > 4 else b""
            session.send(Message(int(words[2]), payload, device_address=int(words[3])))
        elif words[0] == "hello":
            overrides = {}
            if len(words) > 2:
                overrides["version"] = int(words[2])
            if len(words) > 3:
                overrides["length"] = int(words[3])
            session.send_hello(**overrides)
    return True


def hub_main(argv):
    """protocol_server.py hub [--serial S] [--name N] [--version V] [--hello-length L]
    [--no-hello] [--no-ping-reply] [--silent] [--close-after STEP] [--host H] [--port P]
    [--hostname H] [--server-version MAJOR.MINOR.REVISION] [--uasp 0|1] [--device JSON]...
    [--disk JSON]...
    (each --device is a protocol_messages.device_info argument object, announced after
    MSG_CLIENT_READY in the order given; each --disk an emulated USB disk, see
    device_host.disk_from_description)
    Serves every connection on H (127.0.0.1 unless told), prints PORT <n> first and then one line per event
    (see HubSession); reads commands from standard input (see HUB_COMMANDS)."""
    import argparse
    parser = argparse.ArgumentParser(prog="protocol_server.py hub", epilog=HUB_COMMANDS,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--serial", default="TESTSERIAL")
    parser.add_argument("--name", default="Test Hub")
    parser.add_argument("--version", type=int, default=PROTOCOL_VERSION)
    parser.add_argument("--hello-length", type=int, default=SERVER_HELLO_FULL_LENGTH)
    parser.add_argument("--no-hello", action="store_true")
    parser.add_argument("--no-ping-reply", action="store_true")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--close-after", choices=CLOSE_STEPS)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--hostname", default="testhub")
    parser.add_argument("--server-version", default="6.1.0")
    parser.add_argument("--uasp", type=int, default=0)
    parser.add_argument("--device", action="append", default=[])
    parser.add_argument("--disk", action="append", default=[])
    args = parser.parse_args(argv)
    import json
    import protocol_messages
    devices = [protocol_messages.device_info(**json.loads(text)) for text in args.device]
    device_host = None
    if args.disk:
        import device_host as hosting
        device_host = hosting.DeviceHost(hosting.disk_from_description(json.loads(text)) for text in args.disk)
    behaviour = HubBehaviour(serial=args.serial, name=args.name, version=args.version,
                             hello_length=args.hello_length, send_hello=not args.no_hello,
                             reply_pings=not args.no_ping_reply, silent=args.silent,
                             close_after=args.close_after, hostname=args.hostname,
                             server_version=tuple(int(v) for v in args.server_version.split(".")),
                             uasp=args.uasp, after_ready=devices, device_host=device_host)
    hub = HubServer(behaviour, host=args.host, port=args.port, out=sys.stdout)
    with hub.out_lock:
        sys.stdout.write(f"PORT {hub.port}\n")
        sys.stdout.flush()
    try:
        for line in sys.stdin:
            try:
                if not _hub_command(hub, line):
                    break
            except (ValueError, TypeError, KeyError, TimeoutError) as error:
                # A test's mistake in a command is reported, not fatal to the other sessions.
                with hub.out_lock:
                    sys.stdout.write(f"ERROR 0 command {line.strip()!r}: {error}\n")
                    sys.stdout.flush()
    finally:
        hub.close()
    return 0


def split_by_close(sessions, timeout=PATIENCE):
    """Waits until the client has closed at least one of the sessions; (closed, open) lists."""
    deadline = time.monotonic() + timeout
    while True:
        closed = [s for s in sessions if s.peer.closed_by_client]
        if closed or time.monotonic() >= deadline:
            return closed, [s for s in sessions if s not in closed]
        time.sleep(0.02)


def connect_out(port, host="127.0.0.1", certificate=None, key=None, timeout=PATIENCE):
    """The server's side of a reverse connection: connects to the client's listener and, with
    a certificate and key, runs TLS as the server side (the client is the TLS client there
    too). Returns the connected socket; raises OSError or ssl.SSLError."""
    sock = socket.create_connection((host, port), timeout=timeout)
    if certificate:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        sock = context.wrap_socket(sock, server_side=True)
    sock.settimeout(None)
    return sock


def connect_main(argv):
    """protocol_server.py connect PORT SCENARIO [CERTIFICATE KEY]: connects to 127.0.0.1:PORT
    (TLS server side with CERTIFICATE and KEY), prints 'CONNECTED' once the connection (and
    its handshake) is up or 'FAILED <reason>', then serves the scenario."""
    if len(argv) not in (2, 4) or argv[1] not in SCENARIOS:
        sys.stderr.write(f"usage: protocol_server.py connect PORT {{{'|'.join(SCENARIOS)}}} [CERTIFICATE KEY]\n")
        return 2
    try:
        sock = connect_out(int(argv[0]), certificate=argv[2] if len(argv) == 4 else None,
                           key=argv[3] if len(argv) == 4 else None)
    except OSError as error:
        sys.stdout.write(f"FAILED {error}\n")
        sys.stdout.flush()
        return 1
    sys.stdout.write("CONNECTED\n")
    sys.stdout.flush()
    peer = Peer(sock)
    SCENARIOS[argv[1]](peer, sys.stdout)
    sys.stdout.flush()
    peer.close()
    return 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "hub":
        return hub_main(argv[2:])
    if len(argv) >= 2 and argv[1] == "connect":
        return connect_main(argv[2:])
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
