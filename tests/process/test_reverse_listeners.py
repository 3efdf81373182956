"""The reverse listeners of the real client: servers that open the connection themselves,
on the plain listener (17600 by default) and on the TLS listener (17599), where the protocol
test server is the TLS server side with Python's ssl module and the client is the TLS client.
"""

import socket
import time

import pytest

import test_connections as plain
from protocol_server import HubBehaviour, HubSession, MsgType, Peer, connect_out
from test_tls import CERTS, certificates

LOG = plain.LOG


def _reverse_session(sock, serial):
    return HubSession(1, Peer(sock), HubBehaviour(serial=serial))


def test_plain_reverse_connection_reaches_the_hello(sandbox):
    plain.write_config(sandbox, [], extra="[General]\nReverseLookup=1\n")
    proc = plain.start(sandbox)
    sandbox.wait_log(LOG, "ReverseLookupService listening on port 17600", proc=proc)
    # The TLS listener is off: nothing listens on its port.
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", 17599), timeout=5)
    session = _reverse_session(connect_out(17600), "REVERSE-1")
    session.wait_for(MsgType.CLIENT_HELLO)
    session.wait_for(MsgType.CLIENT_READY)
    session.wait_for(MsgType.PING)
    assert plain.control(sandbox, "GET_CONNECTION_IP_AS_STRING,1") == "127.0.0.1"
    assert plain.control(sandbox, "GET_SSL_PEER_INFO_STRING,1") == ""
    plain.stop(proc)
    assert session.wait_closed()
    assert "ReverseLookupService stopped" in sandbox.read(LOG)


def test_tls_reverse_connection_reaches_the_hello(sandbox):
    certs = certificates(sandbox)
    plain.write_config(sandbox, [], extra=f"[General]\nSSLReverseLookup=1\nSSLCAFile={CERTS}/ca.pem\n")
    proc = plain.start(sandbox)
    sandbox.wait_log(LOG, "SSLReverseLookupService listening on port 17599", proc=proc)
    sock = connect_out(17599, certificate=f"{certs}/server.pem", key=f"{certs}/server.key")
    session = _reverse_session(sock, "REVERSE-TLS")
    session.wait_for(MsgType.CLIENT_READY)
    assert plain.control(sandbox, "GET_CONNECTION_IP_AS_STRING,1") == "127.0.0.1"
    assert "subject name      : CN=localhost" in plain.control(sandbox, "GET_SSL_PEER_INFO_STRING,1")
    plain.stop(proc)
    assert session.wait_closed()


def test_stalled_tls_reverse_peer_delays_neither_other_peers_nor_exit(sandbox):
    certs = certificates(sandbox)
    plain.write_config(sandbox, [], extra=f"[General]\nSSLReverseLookup=1\nSSLCAFile={CERTS}/ca.pem\n")
    proc = plain.start(sandbox)
    sandbox.wait_log(LOG, "SSLReverseLookupService listening on port 17599", proc=proc)
    stalled = [socket.create_connection(("127.0.0.1", 17599), timeout=5) for _ in range(2)]
    time.sleep(0.5)
    started = time.monotonic()
    sock = connect_out(17599, certificate=f"{certs}/server.pem", key=f"{certs}/server.key")
    session = _reverse_session(sock, "REVERSE-TLS")
    session.wait_for(MsgType.CLIENT_READY)
    # Handshakes one after the other would have waited for the stalled ones to run out of
    # time (5 s each) first.
    assert time.monotonic() - started < 8
    started = time.monotonic()
    assert plain.control(sandbox, "EXIT") == "OK"
    assert proc.wait(timeout=20) == 0
    # Sooner than their deadline of 15 s.
    assert time.monotonic() - started < 12
    for peer in stalled:
        peer.settimeout(5)
        while peer.recv(4096):
            pass
        peer.close()
    # A stalled peer is never announced as a server.
    assert "Connection 2" not in sandbox.read(LOG)


def _has_ipv6_wildcard():
    try:
        found = socket.getaddrinfo(None, 17600, socket.AF_UNSPEC, socket.SOCK_STREAM, socket.IPPROTO_TCP,
                                   socket.AI_PASSIVE | socket.AI_ADDRCONFIG | socket.AI_NUMERICSERV)
    except socket.gaierror:
        return False
    return any(entry[0] == socket.AF_INET6 for entry in found)


@pytest.mark.skipif(not _has_ipv6_wildcard(), reason="no IPv6 address on this host")
def test_prefer_ipv6_listener_is_dual_stack(sandbox):
    """With -p the listener is an IPv6 wildcard socket that takes IPv4 peers too: an IPv4 peer
    keeps its mapped address as the connection's peer address but is announced by its plain
    IPv4 text, and an IPv6 peer gets its own connection."""
    plain.write_config(sandbox, [], extra="[General]\nReverseLookup=1\n")
    proc = sandbox.start_client("-p", "-c", "/tmp/c.ini", wait_for=plain.UP)
    sandbox.wait_log(LOG, "ReverseLookupService listening on port 17600 (IPv6 dual-stack)", proc=proc)
    first = _reverse_session(connect_out(17600, host="127.0.0.1"), "REV-A")
    first.wait_for(MsgType.CLIENT_READY)
    second = _reverse_session(connect_out(17600, host="::1"), "REV-B")
    second.wait_for(MsgType.CLIENT_READY)
    addresses = {plain.control(sandbox, f"GET_CONNECTION_IP_AS_STRING,{n}") for n in (1, 2)}
    assert addresses == {"::ffff:127.0.0.1", "::1"}
    plain.stop(proc)
