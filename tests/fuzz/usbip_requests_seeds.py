"""Writes seed inputs of the usbip_requests fuzz target: the kernel's USB/IP streams whose unlinks
name requests still waiting at the server, which holds every reply back. The target's device has
bulk endpoints 0x81 and 0x02, interrupt 0x83 and 0x04, isochronous 0x85 and 0x06.

    /usr/bin/python3 tests/fuzz/usbip_requests_seeds.py OUTPUT_DIRECTORY
"""

import struct
import sys

from server_messages_seeds import write_seeds

IN, OUT = 1, 0


def submit(seqnum, direction, ep, length, setup=bytes(8), packets=()):
    header = struct.pack(">10I", 1, seqnum, 0x10002, direction, ep, 0, length, 0, len(packets), 0) + setup
    out = bytes(length) if direction == OUT else b""
    descriptors = b""
    offset = 0
    for packet in packets:
        descriptors += struct.pack(">4I", offset, packet, 0, 0)
        offset += packet
    return header + out + descriptors


def unlink(seqnum, victim):
    return struct.pack(">10I", 2, seqnum, 0x10002, 0, 0, victim, 0, 0, 0, 0) + bytes(8)


def seeds():
    yield "unlink_bulk_in", submit(1, IN, 1, 512) + unlink(2, 1) + unlink(3, 1)
    yield "unlink_each_kind", (submit(1, OUT, 2, 64) + submit(2, IN, 3, 8) + submit(3, OUT, 4, 8) +
                               submit(4, IN, 5, 192, packets=(64, 64, 64)) + submit(5, OUT, 6, 20, packets=(10, 10)) +
                               submit(6, IN, 0, 18, setup=bytes([0x80, 6, 0, 1, 0, 0, 18, 0])) +
                               submit(7, OUT, 0, 0, setup=bytes([2, 1, 0, 0, 0x81, 0, 0, 0])) +
                               b"".join(unlink(8 + i, 7 - i) for i in range(7)))
    yield "unlink_answered_or_unknown", (submit(1, OUT, 0, 0, setup=bytes([0, 5, 3, 0, 0, 0, 0, 0])) + unlink(2, 1) +
                                         submit(3, IN, 7, 8) + unlink(4, 3) + unlink(5, 99))
    yield "server_full", b"".join(submit(i, IN, 1, 8) for i in range(1, 70)) + unlink(70, 1) + unlink(71, 69)


if __name__ == "__main__":
    write_seeds(sys.argv[1], seeds())
