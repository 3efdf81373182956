"""The kernel's side of one attached device's USB/IP socket, for tests.

Written from the Linux USB/IP wire format and the USB specification alone, never from the
client's code, so that a misreading of the format shows up as a failing test instead of being
repeated on both sides.

Wire format
-----------
Every PDU starts with a 48-byte header, all fields big-endian::

    offset  size  field            CMD_SUBMIT (1)      RET_SUBMIT (3)   CMD_UNLINK (2)   RET_UNLINK (4)
    0       4     command
    4       4     seqnum
    8       4     devid            (the value of the attach line)
    12      4     direction        0 OUT, 1 IN                           0                of the request
    16      4     ep               endpoint number 0-15                  0                of the request
    20      4                      transfer_flags      status            seqnum to cancel status
    24      4                      transfer_buffer_length  actual_length  0               0
    28      4                      start_frame         start_frame       0                0
    32      4                      number_of_packets   number_of_packets 0                0
    36      4                      interval            error_count       0                0
    40      8                      setup packet        0                 0                0

CMD_SUBMIT is followed by transfer_buffer_length bytes when its direction is OUT, then by
number_of_packets isochronous packet descriptors of 16 bytes (u32 offset, u32 length,
u32 actual_length, s32 status). RET_SUBMIT is followed by actual_length bytes when the request
was IN (the isochronous packets' received bytes back to back, in packet order), then by the
request's number of packet descriptors. What the real kernel checks in a reply, this peer
checks too: the seqnum of a request it is waiting for, actual_length within the request's
length, the same packet count, packet actual lengths that add up to actual_length.

Sequence numbers come from the device's root hub, like the kernel's vhci_hcd: each root hub (the
USB 2 and the USB 3 hub of a controller) counts its own from 1, and an unlink takes the next
number of the same counter. Two devices on different hubs therefore send the same seqnums.

Use from Python::

    device = Device(sock, devid=4, hub=RootHub("hs"))
    request = device.control(setup=bytes.fromhex("8006000100001200"))
    reply = request.wait(timeout=5)          # a Reply: status, actual_length, data, raw ...
    out = device.submit(ep=2, direction=DIR_OUT, data=b"x" * 512)
    cancel = device.unlink(out)              # a Request whose reply is the RET_UNLINK
    assert device.errors == []               # protocol faults seen on the socket
    device.stop_reading()                    # a kernel that takes no more replies

A reply that breaks the rules above is recorded in Device.errors; one that leaves the stream
unreadable (an unknown seqnum, a length beyond the request) also ends the connection, as the
real kernel does.
"""

import dataclasses
import socket
import struct
import threading
from patience import PATIENCE
from read_pause import ReadPause

CMD_SUBMIT, CMD_UNLINK, RET_SUBMIT, RET_UNLINK = 1, 2, 3, 4
DIR_OUT, DIR_IN = 0, 1

HEADER_SIZE = 48
BASIC = struct.Struct(">IIIII")
SUBMIT = struct.Struct(">IIIIIIiiii8s")
RET = struct.Struct(">IIIIIiiiii8s")
UNLINK = struct.Struct(">IIIIII24s")
RET_UNLINK_PDU = struct.Struct(">IIIIIi24s")
ISO_DESCRIPTOR = struct.Struct(">IIIi")

# urb transfer_flags of the Linux USB core.
URB_SHORT_NOT_OK = 0x0001
URB_ISO_ASAP = 0x0002
URB_ZERO_PACKET = 0x0040
URB_DIR_IN = 0x0200

# Negated errno values of x86 Linux that the peers use.
ECONNRESET = 104
EPIPE = 32
EPROTO = 71


# --- PDUs ------------------------------------------------------------------------------------

def cmd_submit(seqnum, devid, direction, ep, flags=0, length=0, start_frame=0, packets=0, interval=0,
               setup=bytes(8)):
    """A CMD_SUBMIT header (nothing after it)."""
    return SUBMIT.pack(CMD_SUBMIT, seqnum, devid, direction, ep, flags, length, start_frame, packets, interval,
                       bytes(setup))


def cmd_unlink(seqnum, devid, unlink_seqnum):
    """A CMD_UNLINK as the kernel sends it: direction and ep 0."""
    return UNLINK.pack(CMD_UNLINK, seqnum, devid, 0, 0, unlink_seqnum, bytes(24))


def ret_submit(seqnum, devid, direction, ep, status=0, actual_length=0, start_frame=0, packets=0, error_count=0):
    """A RET_SUBMIT header, to compare received bytes with."""
    return RET.pack(RET_SUBMIT, seqnum, devid, direction, ep, status, actual_length, start_frame, packets,
                    error_count, bytes(8))


def ret_unlink(seqnum, devid, direction, ep, status=-ECONNRESET):
    """A RET_UNLINK, to compare received bytes with."""
    return RET_UNLINK_PDU.pack(RET_UNLINK, seqnum, devid, direction, ep, status, bytes(24))


def iso_descriptors(packets):
    """Packet descriptors from [(offset, length, actual_length, status)]."""
    return b"".join(ISO_DESCRIPTOR.pack(*p) for p in packets)


def packet_layout(lengths):
    """[(offset, length)] of packets laid back to back, as USB drivers fill an isochronous urb."""
    layout, offset = [], 0
    for length in lengths:
        layout.append((offset, length))
        offset += length
    return layout


def setup_packet(request_type, request, value=0, index=0, length=0):
    """An 8-byte USB setup packet (little-endian words, as on the bus)."""
    return struct.pack("<BBHHH", request_type, request, value, index, length)


# --- one device ------------------------------------------------------------------------------

class RootHub:
    """One root hub of a vhci controller: the seqnum counter its devices share."""

    def __init__(self, name="hs"):
        self.name = name
        self._seqnum = 0
        self._lock = threading.Lock()

    def next_seqnum(self):
        with self._lock:
            self._seqnum = (self._seqnum + 1) & 0xFFFFFFFF
            return self._seqnum


@dataclasses.dataclass
class Reply:
    """A RET_SUBMIT or RET_UNLINK as received; raw holds every byte of it (header, data,
    descriptors). iso holds [(offset, length, actual_length, status)]."""

    command: int
    seqnum: int
    devid: int
    direction: int
    ep: int
    status: int
    actual_length: int = 0
    start_frame: int = 0
    number_of_packets: int = 0
    error_count: int = 0
    data: bytes = b""
    iso: list = dataclasses.field(default_factory=list)
    raw: bytes = b""

    def packet_data(self, index):
        """The bytes packet index received: the data holds every packet's bytes back to back."""
        start = sum(p[2] for p in self.iso[:index])
        return self.data[start:start + self.iso[index][2]]


class Request:
    """One CMD_SUBMIT or CMD_UNLINK sent; reply is the RET_SUBMIT or RET_UNLINK that answered it.
    For a submit that was cancelled, unlinked_by is the unlink request."""

    def __init__(self, command, seqnum, direction, ep, length=0, packets=(), target=None):
        self.command = command
        self.seqnum = seqnum
        self.direction = direction
        self.ep = ep
        self.length = length
        self.packets = list(packets)
        self.target = target
        self.unlinked_by = None
        self.reply = None
        self._done = threading.Event()

    def wait(self, timeout=PATIENCE):
        """The reply, waiting up to timeout seconds; TimeoutError when none came."""
        if not self._done.wait(timeout):
            raise TimeoutError(f"no answer to seqnum {self.seqnum} within {timeout} s")
        return self.reply

    @property
    def answered(self):
        return self._done.is_set()

    def _answer(self, reply):
        self.reply = reply
        self._done.set()


class Device:
    """The kernel's end of one device's USB/IP socket. A background thread reads every reply;
    the submit methods write from the caller's thread (one lock per device, so several
    threads may submit at once)."""

    def __init__(self, sock, devid=0, hub=None, speed=3, port=None, on_close=None):
        self.sock = sock
        self.devid = devid
        self.hub = hub or RootHub()
        self.speed = speed
        self.port = port
        self.errors = []
        self.replies = []
        self.closed_by_peer = False
        self._open = {}
        self._answered = {}
        self._write_lock = threading.Lock()
        self._condition = threading.Condition()
        self._closing = False
        self._pause = ReadPause()
        # Called on the reader thread once the socket has ended.
        self.on_close = on_close
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()

    # sending

    def submit(self, ep, direction, length=None, data=b"", setup=bytes(8), flags=0, iso=None, start_frame=0,
               interval=0):
        """Sends a CMD_SUBMIT. For OUT the data is the whole transfer buffer; for IN length is
        the buffer's size. iso is a list of packet lengths (laid back to back) or of
        (offset, length) pairs; their descriptors follow the data."""
        data = bytes(data)
        if length is None:
            length = len(data) if direction == DIR_OUT else 0
        if direction == DIR_OUT and len(data) != length:
            raise ValueError("an OUT submit carries its whole buffer")
        layout = []
        if iso is not None:
            layout = [p if isinstance(p, tuple) else None for p in iso]
            if None in layout:
                layout = packet_layout(iso)
        seqnum = self.hub.next_seqnum()
        request = Request(CMD_SUBMIT, seqnum, direction, ep, length, layout)
        pdu = cmd_submit(seqnum, self.devid, direction, ep, flags, length, start_frame, len(layout), interval, setup)
        if direction == DIR_OUT:
            pdu += data
        pdu += iso_descriptors([(offset, size, 0, 0) for offset, size in layout])
        self._send(request, pdu)
        return request

    def control(self, setup, data=b""):
        """A control request on endpoint 0: direction and length from the setup packet."""
        setup = bytes(setup)
        length = struct.unpack_from("<H", setup, 6)[0]
        if setup[0] & 0x80:
            return self.submit(0, DIR_IN, length=length, setup=setup)
        return self.submit(0, DIR_OUT, length=length, data=data, setup=setup)

    def unlink(self, request):
        """Sends a CMD_UNLINK for a submit; the returned request's reply is the RET_UNLINK."""
        seqnum = self.hub.next_seqnum()
        cancel = Request(CMD_UNLINK, seqnum, 0, 0, target=request)
        with self._condition:
            if request.unlinked_by is None:
                request.unlinked_by = cancel
        self._send(cancel, cmd_unlink(seqnum, self.devid, request.seqnum))
        return cancel

    def send_raw(self, data, request=None):
        """Bytes as they are (hostile or broken PDUs); request, when given, is what the reader
        takes an answer to them for."""
        if request is not None:
            with self._condition:
                self._open[request.seqnum] = request
        with self._write_lock:
            self.sock.sendall(data)

    def _send(self, request, pdu):
        with self._condition:
            self._open[request.seqnum] = request
        with self._write_lock:
            self.sock.sendall(pdu)

    # receiving

    def stop_reading(self):
        """The kernel's side takes nothing more from the socket, as a USB/IP reader that hangs:
        replies stay in the socket until resume_reading(). close() still ends the connection;
        the client's end of it is noticed only once reading goes on."""
        self._pause.stop()

    def resume_reading(self):
        self._pause.resume()

    def _read_loop(self):
        try:
            while self._read_one():
                pass
        except OSError:
            pass
        self._pause.close()
        with self._condition:
            self.closed_by_peer = not self._closing
            self._condition.notify_all()
        if self.on_close is not None:
            self.on_close(self)

    def _recv(self, count):
        chunks = []
        while count > 0:
            self._pause.wait(self.sock)
            chunk = self.sock.recv(min(count, 1 << 20))
            if not chunk:
                return None
            chunks.append(chunk)
            count -= len(chunk)
        return b"".join(chunks)

    def _fault(self, text, fatal):
        """Records a protocol fault; a fatal one ends the connection, as the kernel's does."""
        with self._condition:
            self.errors.append(text)
            self._condition.notify_all()
        if fatal:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return not fatal

    def _read_one(self):
        header = self._recv(HEADER_SIZE)
        if header is None:
            return False
        command, seqnum, devid, direction, ep = BASIC.unpack_from(header)
        if command == RET_UNLINK:
            return self._take_ret_unlink(header)
        if command != RET_SUBMIT:
            return self._fault(f"unknown command {command} (seqnum {seqnum})", True)
        with self._condition:
            request = self._open.get(seqnum)
        if request is None or request.command != CMD_SUBMIT:
            return self._fault(f"RET_SUBMIT for seqnum {seqnum}, which no open submit has", True)
        _c, _s, _d, _dir, _ep, status, actual, start_frame, packets, error_count, _pad = RET.unpack(header)
        if actual < 0 or actual > request.length:
            return self._fault(f"RET_SUBMIT {seqnum}: actual_length {actual} outside 0..{request.length}", True)
        # The kernel reads as many descriptors as the reply announces, but never more than
        # its request has.
        if packets < 0 or packets > len(request.packets):
            return self._fault(f"RET_SUBMIT {seqnum}: {packets} packets for a request of {len(request.packets)}",
                               True)
        if packets != len(request.packets):
            self._fault(f"RET_SUBMIT {seqnum}: {packets} packets for a request of {len(request.packets)}", False)
        data = b""
        if request.direction == DIR_IN and actual > 0:
            data = self._recv(actual)
            if data is None:
                return False
        iso = []
        raw_iso = b""
        if packets:
            raw_iso = self._recv(ISO_DESCRIPTOR.size * packets)
            if raw_iso is None:
                return False
            iso = [ISO_DESCRIPTOR.unpack_from(raw_iso, i * ISO_DESCRIPTOR.size) for i in range(packets)]
        reply = Reply(command, seqnum, devid, direction, ep, status, actual, start_frame, packets, error_count,
                      data, iso, header + data + raw_iso)
        with self._condition:
            self._open.pop(seqnum, None)
            self.replies.append(reply)
        if iso and sum(p[2] for p in iso) != actual:
            self._fault(f"RET_SUBMIT {seqnum}: packet actual lengths add up to {sum(p[2] for p in iso)}, "
                        f"not {actual}", False)
        request._answer(reply)
        return True

    def _take_ret_unlink(self, header):
        command, seqnum, devid, direction, ep, status, _pad = RET_UNLINK_PDU.unpack(header)
        reply = Reply(command, seqnum, devid, direction, ep, status, raw=header)
        with self._condition:
            cancel = self._open.get(seqnum)
            if cancel is None or cancel.command != CMD_UNLINK:
                cancel = None
            else:
                self._open.pop(seqnum)
                self.replies.append(reply)
        if cancel is None:
            # The real kernel only logs this; it is still a second answer in our protocol.
            return self._fault(f"RET_UNLINK for seqnum {seqnum}, which no open unlink has", False)
        target = cancel.target
        with self._condition:
            target_open = self._open.pop(target.seqnum, None) is not None
        cancel._answer(reply)
        if not target_open:
            return self._fault(f"RET_UNLINK {seqnum} for seqnum {target.seqnum}, which a RET_SUBMIT already "
                               f"answered", False)
        target._answer(reply)
        return True

    # state

    def pending(self):
        """The submits and unlinks still waiting for an answer."""
        with self._condition:
            return list(self._open.values())

    def wait_closed(self, timeout=PATIENCE):
        """True once the socket has ended (closed by the client, or by close())."""
        self._reader.join(timeout)
        return not self._reader.is_alive()

    def close(self):
        """Ends the connection from the kernel's side, as a detach or a dropped device does."""
        with self._condition:
            self._closing = True
        self._pause.end()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._reader.join(5)
        self.sock.close()
