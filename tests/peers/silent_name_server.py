"""A name server that takes every query and never answers, as a dead or firewalled one looks
to a resolver: its lookups wait out their whole time-out.

    python3 silent_name_server.py [ADDRESS [PORT]]

Listens for UDP on ADDRESS:PORT (127.0.0.1:53), prints "ready" once bound and then one line
per query it receives: "query NAME TYPE" (TYPE the number, 1 for A, 28 for AAAA), or
"datagram HEX" for one it cannot read. Written from the DNS message format: a 12-byte header
whose question count is at offset 4, then each question as length-prefixed labels ending in a
zero byte, followed by a 16-bit type and class.
"""

import socket
import sys

# Linux's option to go past net.core.rmem_max, open to root only; Python has no name for it.
SO_RCVBUFFORCE = 33


def question(datagram):
    """(name, type) of the first question, or None when there is none to be read."""
    if len(datagram) < 12 or int.from_bytes(datagram[4:6], "big") < 1:
        return None
    labels = []
    at = 12
    while at < len(datagram):
        length = datagram[at]
        if length == 0:
            if at + 3 > len(datagram):
                return None
            return ".".join(labels), int.from_bytes(datagram[at + 1:at + 3], "big")
        if length > 63 or at + 1 + length > len(datagram):
            return None
        labels.append(datagram[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    return None


def main():
    address = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 53
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Room for the queries of a few hundred lookups that all ask at once, should this process
    # fall behind: a query dropped here goes unanswered just the same, but the test would
    # never learn that it was asked.
    try:
        server.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 1 << 20)
    except OSError:
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    server.bind((address, port))
    print("ready", flush=True)
    while True:
        datagram, _ = server.recvfrom(65536)
        asked = question(datagram)
        if asked:
            print(f"query {asked[0]} {asked[1]}", flush=True)
        else:
            print("datagram " + datagram.hex(), flush=True)


if __name__ == "__main__":
    main()
