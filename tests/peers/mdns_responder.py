#!/usr/bin/python3
"""A multicast DNS responder that answers browse questions with crafted datagrams.

Written from the DNS wire format (RFC 1035 section 4.1, with multicast DNS from RFC 6762 and
DNS-SD from RFC 6763): a 12-byte header of six big-endian 16-bit fields (id, flags, question,
answer, authority and additional counts); questions of a name, type and class; records of a
name, type, class, 32-bit time to live, 16-bit data length and data. A name is a run of labels,
each a length byte (0..63) and that many bytes, ended by a zero byte or by a two-byte
compression pointer 0b11 + a 14-bit offset into the datagram.

Each case is a datagram and the servers a correct reader finds in it: "host|port|serial",
with "{if}" standing for the name of the interface the datagram arrives on.

  mdns_responder.py dump DIR                  writes DIR/<case>.bin and DIR/expected.json
  mdns_responder.py serve ADDRESS [--flood N] answers every browse question for the service
                                              type from ADDRESS with every case, then a
                                              sentinel server (SENTINEL, port 4999)
"""

import json
import os
import socket
import struct
import sys
import time

SERVICE = "_dudiz._tcp.local"
A, PTR, TXT, AAAA, SRV = 1, 12, 16, 28, 33
IN, IN_FLUSH = 1, 0x8001
SENTINEL_PORT = 4999


def name(dotted):
    out = b""
    for label in dotted.split("."):
        raw = label.encode("utf-8") if isinstance(label, str) else label
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def header(qd=0, an=0, ns=0, ar=0, flags=0x8400):
    return struct.pack(">HHHHHH", 0, flags, qd, an, ns, ar)


def rr(owner, rtype, data, klass=IN_FLUSH, ttl=120):
    owner = name(owner) if isinstance(owner, str) else owner
    return owner + struct.pack(">HHIH", rtype, klass, ttl, len(data)) + data


def srv(port, target):
    return struct.pack(">HHH", 0, 0, port) + name(target)


def txt(*strings):
    return b"".join(bytes([len(s)]) + s.encode() for s in strings)


def ipv4(text):
    return socket.inet_pton(socket.AF_INET, text)


def ipv6(text):
    return socket.inet_pton(socket.AF_INET6, text)


def server(instance, port, host, address, serial=None):
    """The SRV, TXT and A records of one server, in the answer section."""
    records = [rr(instance, SRV, srv(port, host))]
    if serial is not None:
        records.append(rr(instance, TXT, txt(serial)))
    records.append(rr(host, A, ipv4(address)))
    return records


def answer(records, questions=b"", qd=0):
    return header(qd=qd, an=len(records)) + questions + b"".join(records)


def pointer_chain(count, inst, address):
    """An SRV record whose target is reached through count pointers in a row: the target is a
    pointer to the last of count - 1 pointers (kept as a TXT record's data), each of which
    points to the one before, the first to the host name at offset 12."""
    body = rr("hub.local", A, ipv4(address))
    start = 12 + len(body) + len(name(inst)) + 10
    pointers, previous = b"", 12
    for i in range(count - 1):
        pointers += struct.pack(">H", 0xC000 | previous)
        previous = start + 2 * i
    body += rr(inst, TXT, pointers)
    body += rr(inst, SRV, struct.pack(">HHHH", 0, 0, 4010, 0xC000 | previous))
    return header(an=3) + body


def cases(address):
    """(case name, datagram, expected servers) for a responder at address."""
    inst = "Hub." + SERVICE
    out = []

    def add(case, datagram, *expected):
        out.append((case, datagram, list(expected)))

    add("well_formed",
        header(qd=1, an=4) + name(SERVICE) + struct.pack(">HH", PTR, IN)
        + rr(SERVICE, PTR, name(inst)) + b"".join(server(inst, 4001, "hub.local", address, "WELL-FORMED")),
        "%s|4001|WELL-FORMED" % address)
    add("empty_datagram", b"")
    add("truncated_header", header(an=2)[:7])
    add("header_only", header())
    # The owner name of the first record is a pointer to itself (offset 12).
    add("self_pointing_label", header(an=1) + b"\xc0\x0c" + struct.pack(">HHIH", A, IN, 1, 4) + ipv4(address))
    # Two pointers that point at each other.
    add("pointer_loop", header(an=1) + b"\xc0\x0e\xc0\x0c" + struct.pack(">HHIH", A, IN, 1, 4) + ipv4(address))
    add("forward_pointer", header(an=1) + b"\xc0\x0e" + name("x") + struct.pack(">HHIH", A, IN, 1, 4) + ipv4(address))
    add("pointer_past_end", header(an=1) + b"\xff\xff" + struct.pack(">HHIH", A, IN, 1, 4) + ipv4(address))

    add("pointer_chain_16", pointer_chain(16, inst, address), "%s|4010|" % address)
    add("pointer_chain_17", pointer_chain(17, inst, address))

    # Length bytes 0x80..0xbf are no labels; label bytes of 128 and more are fine (UTF-8).
    add("label_length_byte_0x85",
        header(an=2) + rr(inst, SRV, srv(4002, "hub.local")) + b"\x85abcde\0" + struct.pack(">HHIH", A, IN, 1, 4)
        + ipv4(address))
    add("instance_name_high_bytes",
        answer(server("B\u00fcro \u2603." + SERVICE, 4002, "hub.local", address, "HIGH-BYTES")),
        "%s|4002|HIGH-BYTES" % address)
    add("labels_64", answer(server("x." * 61 + SERVICE, 4003, "hub.local", address, "LABELS-64")),
        "%s|4003|LABELS-64" % address)
    add("labels_65", answer(server("x." * 62 + SERVICE, 4003, "hub.local", address, "LABELS-65")))
    add("name_over_255_bytes",
        answer(server(".".join(["n" * 63] * 3 + ["n" * 50]) + "." + SERVICE, 4003, "hub.local", address, "LONG")))

    # A record whose data runs past the datagram: what came before it still counts.
    add("record_runs_past_end",
        answer(server(inst, 4004, "hub.local", address)) + rr(inst, TXT, txt("LOST"))[:-3],
        "%s|4004|" % address)
    good = server(inst, 4004, "hub.local", address)
    add("count_larger_than_records", header(an=0xFFFF, ns=0xFFFF, ar=0xFFFF) + b"".join(good),
        "%s|4004|" % address)
    add("srv_runs_past_end", header(an=2) + rr(inst, SRV, srv(4005, "hub.local"))[:-4])
    add("srv_target_outside_record",
        header(an=2) + name(inst) + struct.pack(">HHIH", SRV, IN, 1, 8) + struct.pack(">HHH", 0, 0, 4005)
        + b"\x03hub\x05local\0" + rr("hub.local", A, ipv4(address)))
    add("txt_string_outside_record",
        answer([rr(inst, SRV, srv(4006, "hub.local")), rr(inst, TXT, b"\x20SHORT"),
                rr("hub.local", A, ipv4(address))]),
        "%s|4006|" % address)

    flood = header(an=0xFFFF, ns=0xFFFF, ar=0xFFFF)
    while len(flood) < 8000:
        flood += rr(SERVICE, PTR, name(inst))
    add("flood_of_records", flood)

    # These carry a serial of their own, so that a client which announced them could not
    # take them for a server it already knows.
    add("a_record_of_5_bytes", answer([rr(inst, SRV, srv(4007, "hub.local")), rr(inst, TXT, txt("BAD-A")),
                                       rr("hub.local", A, ipv4(address) + b"\1")]))
    add("aaaa_record_of_4_bytes", answer([rr(inst, SRV, srv(4007, "hub.local")), rr(inst, TXT, txt("BAD-AAAA")),
                                          rr("hub.local", AAAA, ipv4(address))]))
    add("bogus_addresses",
        answer([rr(inst, SRV, srv(4007, "hub.local")), rr(inst, TXT, txt("BOGUS"))]
               + [rr("hub.local", A, ipv4(a)) for a in ("0.0.0.0", "127.0.0.1", "127.1.2.3", "224.0.0.251",
                                                        "239.1.1.1", "255.255.255.255")]
               + [rr("hub.local", AAAA, ipv6(a)) for a in ("::", "::1", "ff02::fb", "::ffff:127.0.0.1")]))
    add("link_local_ipv6_only", answer([rr(inst, SRV, srv(4008, "hub.local")), rr("hub.local", AAAA, ipv6("fe80::1"))]),
        "fe80::1%{if}|4008|")
    add("two_servers_one_datagram",
        answer([rr("one." + SERVICE, SRV, srv(4011, "h1.local")), rr("two." + SERVICE, SRV, srv(4012, "h2.local")),
                rr("two." + SERVICE, TXT, txt("TWO")), rr("h2.local", A, ipv4("10.77.0.12")),
                rr("h1.local", A, ipv4("10.77.0.11")), rr("one." + SERVICE, TXT, txt("ONE"))]),
        "10.77.0.11|4011|ONE", "10.77.0.12|4012|TWO")
    add("other_service_type", answer(server("Printer._ipp._tcp.local", 631, "hub.local", address, "IPP")))
    add("address_of_another_host",
        answer([rr(inst, SRV, srv(4013, "hub.local")), rr(inst, TXT, txt("OTHER-HOST")),
                rr("printer.local", A, ipv4(address))]))
    add("two_questions", header(qd=2, an=3) + (name(SERVICE) + struct.pack(">HH", PTR, IN)) * 2
        + b"".join(server(inst, 4014, "hub.local", address, "Q2")))
    add("question_cut_off", header(qd=1, an=0) + name(SERVICE)[:6])
    return out


def sentinel(address):
    return answer(server("Sentinel." + SERVICE, SENTINEL_PORT, "sentinel.local", address, "SENTINEL"))


def dump(directory):
    os.makedirs(directory, exist_ok=True)
    expected = {}
    for case, datagram, servers in cases("10.77.0.2"):
        with open(os.path.join(directory, case + ".bin"), "wb") as f:
            f.write(datagram)
        expected[case] = servers
    with open(os.path.join(directory, "expected.json"), "w") as f:
        json.dump(expected, f, indent=1)


def read_question(datagram):
    """(name, type) of the first question of a query, or None."""
    if len(datagram) < 12:
        return None
    _, flags, qd = struct.unpack(">HHH", datagram[:6])
    if flags & 0x8000 or qd < 1:
        return None
    labels, at = [], 12
    while True:
        if at >= len(datagram):
            return None
        n = datagram[at]
        if n == 0 or n > 63 or at + 1 + n > len(datagram):
            break
        labels.append(datagram[at + 1:at + 1 + n].decode("ascii", "replace"))
        at += 1 + n
    if n != 0 or at + 5 > len(datagram):
        return None
    rtype = struct.unpack(">H", datagram[at + 1:at + 3])[0]
    return ".".join(labels).lower(), rtype


def serve(address, flood):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 5353))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    socket.inet_aton("224.0.0.251") + socket.inet_aton(address))
    print("ready", flush=True)
    while True:
        datagram, peer = sock.recvfrom(9000)
        question = read_question(datagram)
        if question != (SERVICE, PTR):
            continue
        print("question from %s:%d" % peer, flush=True)
        for _, crafted, _ in cases(address):
            sock.sendto(crafted, peer)
            time.sleep(0.005)
        flood_datagram = [c for c in cases(address) if c[0] == "flood_of_records"][0][1]
        for _ in range(flood):
            sock.sendto(flood_datagram, peer)
        # The flood may overrun the querier's buffer; the sentinel comes after a pause.
        for _ in range(3):
            time.sleep(0.3)
            sock.sendto(sentinel(address), peer)
        print("answered", flush=True)


def main(argv):
    if len(argv) >= 3 and argv[1] == "dump":
        dump(argv[2])
        return 0
    if len(argv) >= 3 and argv[1] == "serve":
        flood = int(argv[argv.index("--flood") + 1]) if "--flood" in argv else 0
        serve(argv[2], flood)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
