"""Writes the seed inputs of the server_hello fuzz target: the first bytes a server (or a peer
that connects to a reverse listener) sends, built with the protocol test server's hello
builder. Input layout: stored or LZ4 frames of messages, the hellos among them.

    /usr/bin/python3 tests/fuzz/server_hello_seeds.py OUTPUT_DIRECTORY
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))

from protocol_server import Message, MsgType, frame_message, server_hello_payload  # noqa: E402
from server_messages_seeds import write_seeds  # noqa: E402


def hello(compress="never", **fields):
    return frame_message(Message(MsgType.SERVER_HELLO, server_hello_payload(**fields)).pack(), compress)


def seeds():
    yield "full", hello(remote_admin=True, farreach_available=1, farreach_pin=b"\1\2\3\4", uasp=1)
    # Each length at which a field comes or goes.
    for length in (0, 1, 186, 187, 188, 443, 444, 699, 700, 717, 718, 722, 723, 724, 2000):
        yield f"length_{length}", hello(length=length)
    yield "older_version", hello(version=7)
    yield "compressed", hello(compress="always", name="Compressed Hub")
    yield "texts_fill_their_fields", hello(name=b"N" * 128, serial=b"S" * 37, hostname=b"H" * 256,
                                           interface=b"I" * 256)
    yield "texts_not_utf8", hello(name=b"\xff\xfe bad", serial=b"\xc3", hostname=b"\xed\xa0\x80")
    yield "texts_with_controls", hello(name="Hub\nNAME: forged\r\t\u2028", hostname="a\x01b",
                                       interface="eth0\x7f")
    yield "texts_multibyte", hello(name="Caf\u00e9 \u6771\u4eac \U0001F600", serial="\u00df" * 20)
    yield "empty_name", hello(name="")
    # A later hello that lacks fields keeps what the one before told.
    yield "full_then_short", hello(name="First", hostname="first-host", interface="eth1", uasp=1) + \
        hello(name="", length=187)
    yield "before_the_hello", frame_message(Message(MsgType.TIME_REQUEST).pack(), "never") + \
        frame_message(Message(MsgType.PING_REPLY).pack(), "never") + \
        frame_message(Message(MsgType.DEVICE_INFO, bytes(8)).pack(), "never") + hello()


if __name__ == "__main__":
    write_seeds(sys.argv[1], seeds())
