"""Writes the seed inputs of the server_messages fuzz target: one session each, built with the
protocol test server's message builders. Input layout: one flag byte (bit 0: the server passes
USB Attached SCSI through), then stored frames of server messages.

    /usr/bin/python3 tests/fuzz/server_messages_seeds.py OUTPUT_DIRECTORY
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))

import protocol_messages as pm  # noqa: E402
from protocol_server import Message, MsgType, frame_message, frame_stored  # noqa: E402


def session(messages, uasp=False, compress="never"):
    return bytes([1 if uasp else 0]) + b"".join(frame_message(m.pack(), compress) for m in messages)


def seeds():
    config = pm.configuration_descriptor([(0, 0, 8, 6, 0x62), (0, 1, 8, 6, 0x50)])
    setup = pm.get_config_descriptor_setup()
    mass_storage = pm.device_info(30, interface_class=8, state=2)
    yield "device_table", session([pm.device_info(a, length=n) for a, n in
                                   zip(range(1, 7), pm.DEVICE_INFO_LENGTHS)])
    yield "bind_answers", session([pm.bind_ack(5, s) for s in (1, -1, -6, -7, -8, -5)] +
                                  [pm.unbind_ack(5, 2), pm.unbind_ack(5, -1)])
    yield "texts", session([pm.server_message("QUIT_WHILE_USING_MSG"), pm.server_message("50%s %n"),
                            pm.server_message_box("box"), pm.server_text("caf\u00e9"),
                            pm.list_reverse_clients_ack("a:1,b:2")])
    yield "config_changes", session([pm.server_config_changed(length=n) for n in (169, 187, 192)])
    yield "answers", session([pm.port_power_ack(-3), pm.time_in_use_ack(4, 99), pm.server_admin_start("0102"),
                              pm.remote_exec_response("0304"), pm.server_use_device(7)])
    yield "uasp_rewrite", session([mass_storage, pm.ctrl_transfer_ack(30, setup, data=config)])
    yield "uasp_passed_through", session([mass_storage, pm.ctrl_transfer_ack(30, setup, data=config)], uasp=True)
    yield "uasp_overclaimed", session([mass_storage, pm.ctrl_transfer_ack(30, setup, data=config, actual=0xFFFFFFFF)])
    yield "uasp_zero_length", session([mass_storage, pm.ctrl_transfer_ack(30, setup, data=b"\0\x02\0\0\x09\x04")])
    yield "iso_three_packets", session([pm.iso_compact_ack(44, [(100, bytes(10), 0), (100, b"", 0),
                                                                 (100, bytes(30), 0)])])
    yield "iso_no_descriptors", session([pm.iso_compact_ack(44, [], packed=4, tail=bytes(8))])
    yield "iso_hostile", session([pm.iso_compact_ack(44, [(4, bytes(8), 0)]),
                                  pm.iso_compact_ack(44, [(100, bytes(10), 0)], packed=0xFFFFFFF8),
                                  pm.iso_compact_ack(44, [(0xFFFFFFFF, bytes(1), 0), (0xFFFFFFFF, b"", 0)])])
    yield "short_payloads", session([Message(t, bytes(n)) for t, n in
                                     ((16, 225), (41, 168), (39, 3), (7, 0), (82, 7), (14, 15), (45, 31), (49, 2),
                                      (76, 11))])
    yield "transfer_replies", session([Message(t, bytes(4), device_address=3) for t in
                                       (19, 21, 23, 27, 29, 31, 32, 34, 37, 60, 71, 73)] +
                                      [Message(200), Message(1)])
    yield "compressed", session([pm.device_info(9), pm.iso_compact_ack(9, [(1000, bytes(500), 0)])],
                                compress="always")
    yield "stored_header_only", bytes([0]) + frame_stored(Message(MsgType.SERVER_USE_DEVICE).pack()) + \
        struct.pack("<II", 0, 40)


def write_seeds(out, named_seeds):
    """Writes each (name, bytes) seed as name.bin in the directory out."""
    os.makedirs(out, exist_ok=True)
    for name, data in named_seeds:
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write_seeds(sys.argv[1], seeds())
