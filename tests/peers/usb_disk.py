"""A USB mass-storage device in memory: what a server's USB disk answers, for tests.

Written from the USB specifications (USB 2.0 and 3.2 chapter 9, the Mass Storage Class
Bulk-Only Transport 1.0, SCSI SPC/SBC), never from the client's code. The device is
transport-free: UsbDisk answers one control, bulk, clear-halt or abort request at a time, and
the server's message layer (protocol_server's hub mode) turns the protocol's transfer messages
into these calls and the answers back into replies.

The disk: one LUN, 512-byte blocks, backed by a bytearray. SCSI commands served: TEST UNIT
READY, REQUEST SENSE, INQUIRY, MODE SENSE(6), READ CAPACITY(10), READ(10), WRITE(10); any
other command, and any command that names blocks beyond the end, ends with CHECK CONDITION
and sense data (ILLEGAL REQUEST) that the following REQUEST SENSE returns.

Speeds: "full", "high" (the default) and "super"; a super-speed disk has USB 3 descriptors
(bcdUSB 3.20, a 512-byte control endpoint written as 9, endpoint companions, a BOS with the
USB 2.0 extension and the SuperSpeed capability).
"""

import struct

EPIPE = 32  # a stalled endpoint: the status is -EPIPE

SPEED_BYTE = {"full": 1, "high": 2, "super": 3}  # the bind acknowledgement's speed byte
BULK_PACKET = {"full": 64, "high": 512, "super": 1024}

BULK_IN = 0x81
BULK_OUT = 0x02

CBW = struct.Struct("<IIIBBB16s")  # signature, tag, data length, flags, LUN, CB length, CB
CBW_SIGNATURE = 0x43425355
CSW = struct.Struct("<IIIB")  # signature, tag, residue, status
CSW_SIGNATURE = 0x53425355
CSW_PASSED, CSW_FAILED, CSW_PHASE_ERROR = 0, 1, 2

BLOCK = 512

# Sense key, additional sense code, qualifier.
SENSE_NONE = (0, 0, 0)
SENSE_INVALID_OPCODE = (0x05, 0x20, 0x00)
SENSE_LBA_OUT_OF_RANGE = (0x05, 0x21, 0x00)
SENSE_INVALID_FIELD_IN_CDB = (0x05, 0x24, 0x00)


def utf16_string_descriptor(text):
    data = text.encode("utf-16-le")
    return bytes([2 + len(data), 3]) + data


class UsbDisk:
    """One mass-storage device. Requests come one at a time from the server's session thread;
    the methods return what the device answers."""

    def __init__(self, image, speed="high", vendor_id=0x1209, product_id=0x0001, serial="PV0000000001",
                 manufacturer="Portvane Test", product="RAM Disk"):
        if speed not in SPEED_BYTE:
            raise ValueError(f"unknown speed {speed!r}")
        if len(image) % BLOCK or not image:
            raise ValueError("the image must be a whole number of 512-byte blocks")
        self.image = image if isinstance(image, bytearray) else bytearray(image)
        self.speed = speed
        self.vendor_id = vendor_id
        self.product_id = product_id
        self.strings = {1: manufacturer, 2: product, 3: serial}
        self.name = f"{manufacturer} {product}"
        self.configuration = 0
        self.halted = set()
        self.sense = SENSE_NONE
        self._reset_transport()
        # What the tests look at afterwards.
        self.commands = []        # SCSI operation codes in the order received
        self.cleared = []         # endpoints whose halt was cleared
        self.aborted = []         # endpoints whose transfers were aborted
        self.class_resets = 0

    # --- descriptors -------------------------------------------------------------------

    @property
    def blocks(self):
        return len(self.image) // BLOCK

    def device_descriptor(self):
        usb3 = self.speed == "super"
        return struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0320 if usb3 else 0x0200, 0, 0, 0, 9 if usb3 else 64,
                           self.vendor_id, self.product_id, 0x0100, 1, 2, 3, 1)

    def configuration_descriptor(self):
        packet = BULK_PACKET[self.speed]
        interface = bytes([9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0])  # mass storage, SCSI, Bulk-Only
        body = interface
        for address in (BULK_IN, BULK_OUT):
            body += struct.pack("<BBBBHB", 7, 5, address, 0x02, packet, 0)
            if self.speed == "super":
                body += struct.pack("<BBBBH", 6, 0x30, 15, 0, 0)  # bursts of 16 packets, no streams
        total = 9 + len(body)
        return struct.pack("<BBHBBBBB", 9, 2, total, 1, 1, 0, 0x80, 50) + body

    def bos_descriptor(self):
        usb2_extension = struct.pack("<BBBI", 7, 0x10, 0x02, 0x02)  # link power management
        superspeed = struct.pack("<BBBBHBBH", 10, 0x10, 0x03, 0, 0x000E, 1, 10, 0x0020)
        caps = usb2_extension + superspeed
        return struct.pack("<BBHB", 5, 0x0F, 5 + len(caps), 2) + caps

    def descriptor_area(self):
        """What the bind acknowledgement carries: the device descriptor, then the
        configuration descriptor block."""
        return self.device_descriptor() + self.configuration_descriptor()

    # --- control endpoint --------------------------------------------------------------

    def control(self, setup, data=b""):
        """One control transfer: (status, IN data). A request the device does not know
        stalls (-EPIPE), as chapter 9 says a request error does."""
        request_type, request, value, index, length = struct.unpack("<BBHHH", bytes(setup[:8]))
        answer = self._standard(request_type, request, value, index, data)
        if answer is None:
            answer = self._class(request_type, request, value, index)
        if answer is None:
            return -EPIPE, b""
        return 0, answer[:length] if request_type & 0x80 else b""

    def _standard(self, request_type, request, value, index, data):
        if request_type & 0x60:
            return None
        recipient = request_type & 0x1F
        if request == 6 and request_type == 0x80:  # GET_DESCRIPTOR
            return self._descriptor(value >> 8, value & 0xFF)
        if request == 0 and request_type & 0x80:  # GET_STATUS
            if recipient == 2:
                return struct.pack("<H", 1 if index in self.halted else 0)
            return struct.pack("<H", 1 if recipient == 0 else 0)  # self-powered
        if request == 8 and request_type == 0x80:  # GET_CONFIGURATION
            return bytes([self.configuration])
        if request == 9 and request_type == 0x00:  # SET_CONFIGURATION
            if value not in (0, 1):
                return None
            self.configuration = value
            self.halted.clear()
            return b""
        if request == 10 and request_type == 0x81:  # GET_INTERFACE
            return b"\0" if index == 0 else None
        if request == 11 and request_type == 0x01:  # SET_INTERFACE
            return b"" if index == 0 and value == 0 else None
        if request in (1, 3) and request_type in (0x00, 0x01, 0x02):  # CLEAR_FEATURE, SET_FEATURE
            if recipient == 2 and value == 0:  # ENDPOINT_HALT
                if request == 1:
                    self.clear_halt(index)
                else:
                    self.halted.add(index)
            return b""
        if request in (0x30, 0x31) and request_type == 0x00 and self.speed == "super":  # SET_SEL, SET_ISOCH_DELAY
            return b""
        return None

    def _descriptor(self, kind, index):
        if kind == 1:
            return self.device_descriptor()
        if kind == 2 and index == 0:
            return self.configuration_descriptor()
        if kind == 3:
            if index == 0:
                return bytes([4, 3, 0x09, 0x04])  # US English
            text = self.strings.get(index)
            return utf16_string_descriptor(text) if text is not None else None
        if kind == 6 and self.speed == "high":  # DEVICE_QUALIFIER: only a high-speed device has one
            return struct.pack("<BBHBBBBBB", 10, 6, 0x0200, 0, 0, 0, 64, 1, 0)
        if kind == 15 and self.speed == "super":  # BOS
            return self.bos_descriptor()
        return None

    def _class(self, request_type, request, value, index):
        if request_type == 0xA1 and request == 0xFE and index == 0:  # GET_MAX_LUN
            return b"\0"
        if request_type == 0x21 and request == 0xFF and index == 0:  # Bulk-Only Mass Storage Reset
            self.class_resets += 1
            self._reset_transport()
            return b""
        return None

    # --- bulk endpoints: Bulk-Only Transport --------------------------------------------

    def _reset_transport(self):
        self.phase = "command"
        self.tag = 0
        self.expected = 0       # dCBWDataTransferLength
        self.data_in = b""      # what is left to send in the data phase
        self.sent = 0
        self.data_out = bytearray()
        self.status = CSW_PASSED
        self.pending_write = None
        self.needs_reset = False

    def clear_halt(self, endpoint):
        self.cleared.append(endpoint)
        if not self.needs_reset:
            self.halted.discard(endpoint)
        return 0

    def abort(self, endpoint):
        self.aborted.append(endpoint)
        return 0

    def bulk_out(self, endpoint, data):
        """Bytes the host sends: (status, count taken)."""
        if endpoint != BULK_OUT or endpoint in self.halted:
            return -EPIPE, 0
        if self.phase == "command":
            self._command_block(bytes(data))
            return 0, len(data)
        if self.phase == "data-out":
            self.data_out += data
            if len(self.data_out) >= self.expected:
                self._finish_write()
            return 0, len(data)
        # The host sends data when the device has none to take: a phase error.
        self._phase_error()
        return -EPIPE, 0

    def bulk_in(self, endpoint, length):
        """What the device sends for an IN request of length bytes: (status, data)."""
        if endpoint != BULK_IN or endpoint in self.halted:
            return -EPIPE, b""
        if self.phase == "data-in":
            chunk = self.data_in[self.sent:self.sent + length]
            self.sent += len(chunk)
            if self.sent >= len(self.data_in):
                self.phase = "status"
            return 0, chunk
        if self.phase == "status":
            residue = self.expected - self.sent if self.status != CSW_PHASE_ERROR else self.expected
            self.phase = "command"
            return 0, CSW.pack(CSW_SIGNATURE, self.tag, max(residue, 0), self.status)
        self._phase_error()
        return -EPIPE, b""

    def _phase_error(self):
        self.halted.update((BULK_IN, BULK_OUT))
        self.needs_reset = True
        self.phase = "command"

    def _command_block(self, data):
        if len(data) != CBW.size:
            self._phase_error()
            return
        signature, tag, length, flags, lun, cb_length, cb = CBW.unpack(data)
        if signature != CBW_SIGNATURE or lun != 0 or not 1 <= cb_length <= 16:
            self._phase_error()
            return
        self.tag, self.expected, self.sent = tag, length, 0
        self.data_out = bytearray()
        self.commands.append(cb[0])
        to_host = bool(flags & 0x80)
        status, answer = self._scsi(cb[:cb_length], length, to_host)
        self.status = status
        if length == 0:
            self.phase = "status"
        elif to_host:
            self.data_in = answer[:length]
            self.phase = "data-in" if self.data_in else "status"
            if not self.data_in:
                # Nothing to send where the host expects data: stall, so the host clears the
                # halt and reads the status (Bulk-Only Transport, case Hi > Dn).
                self.halted.add(BULK_IN)
        else:
            self.phase = "data-out"

    def _finish_write(self):
        if self.pending_write is not None:
            offset, count = self.pending_write
            self.image[offset:offset + count] = self.data_out[:count]
            self.sent = min(count, len(self.data_out))
        else:
            self.sent = 0  # refused command: the data was taken and dropped
        self.pending_write = None
        self.phase = "status"

    # --- SCSI --------------------------------------------------------------------------

    def _check_condition(self, sense):
        self.sense = sense
        return CSW_FAILED, b""

    def _scsi(self, cb, length, to_host):
        op = cb[0]
        if op == 0x00:  # TEST UNIT READY
            return CSW_PASSED, b""
        if op == 0x03:  # REQUEST SENSE, fixed format
            key, asc, ascq = self.sense
            self.sense = SENSE_NONE
            return CSW_PASSED, struct.pack(">BBBIB", 0x70, 0, key, 0, 10) + bytes([0, 0, 0, 0, asc, ascq, 0, 0, 0, 0])
        if op == 0x12:  # INQUIRY
            if cb[1] & 0x01:  # no vital product data pages
                return self._check_condition(SENSE_INVALID_FIELD_IN_CDB)
            # Not removable: the host then sends no media checks of its own on every open.
            answer = bytes([0x00, 0x00, 0x06, 0x02, 31, 0, 0, 0]) + b"Portvane" + b"RAM Disk        " + b"1.00"
            return CSW_PASSED, answer
        if op == 0x1A:  # MODE SENSE(6): a header without block descriptors or pages
            return CSW_PASSED, bytes([3, 0, 0, 0])
        if op == 0x25:  # READ CAPACITY(10)
            return CSW_PASSED, struct.pack(">II", self.blocks - 1, BLOCK)
        if op in (0x28, 0x2A):  # READ(10), WRITE(10): LBA at 2, transfer length at 7
            if len(cb) < 10:
                return self._check_condition(SENSE_INVALID_FIELD_IN_CDB)
            lba, count = struct.unpack_from(">xxIxH", cb)
            if lba + count > self.blocks:
                return self._check_condition(SENSE_LBA_OUT_OF_RANGE)
            if count * BLOCK > length or bool(to_host) != (op == 0x28):
                return CSW_PHASE_ERROR, b""
            if op == 0x28:
                return CSW_PASSED, bytes(self.image[lba * BLOCK:(lba + count) * BLOCK])
            self.pending_write = (lba * BLOCK, count * BLOCK)
            return CSW_PASSED, b""
        return self._check_condition(SENSE_INVALID_OPCODE)
