"""TLS connections of the real client.

Servers the client reaches over TLS are the Python protocol test server behind socat, which
terminates TLS with certificates that test_certs.py makes with openssl inside the sandbox's
/tmp. The connection tests of test_connections.py run again unchanged through socat.
"""

import os
import re
import socket
import subprocess
import threading
import time

import pytest

import test_connections as plain
from protocol_server import HubServer, MsgType
from test_certs import make_certificates
from patience import PATIENCE

UP = plain.UP
LOG = plain.LOG
CERTS = "/tmp/certs"
VERIFY_FAILED = "X509 - Certificate verification failed, e.g. CRL, CA or signature check failed"


def certificates(box):
    """Makes the test certificates inside the sandbox's /tmp; the client reads them as
    /tmp/certs/NAME.pem, the peers of the test through box.path()."""
    os.makedirs(box.path(CERTS), exist_ok=True)
    make_certificates(box.path(CERTS))
    return box.path(CERTS)


class SocatFront:
    """socat terminating TLS on a loopback port (one child per connection) and passing the
    plain bytes to target_port. verify_client insists on a client certificate of the test CA."""

    def __init__(self, target_port, certs, certificate="server", verify_client=True):
        listen = (f"OPENSSL-LISTEN:0,bind=127.0.0.1,reuseaddr,fork,cert={certs}/{certificate}.pem,"
                  f"key={certs}/{certificate}.key,cafile={certs}/ca.pem,verify={1 if verify_client else 0}")
        self.proc = subprocess.Popen(["socat", "-d", "-d", listen, f"TCP:127.0.0.1:{target_port}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.port = 0
        deadline = time.monotonic() + PATIENCE
        while not self.port and time.monotonic() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            found = re.search(r"listening on AF=2 127\.0\.0\.1:(\d+)", line)
            if found:
                self.port = int(found.group(1))
        assert self.port, "socat did not start"
        # Keep reading socat's report so that it never blocks on a full pipe.
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class TlsHub:
    """A HubServer that the client reaches through socat with TLS; port is socat's."""

    def __init__(self, certs, certificate="server", verify_client=True, **fields):
        self.hub = HubServer(**fields)
        self.front = SocatFront(self.hub.port, certs, certificate, verify_client)
        self.port = self.front.port

    def wait_session(self, number=1, timeout=PATIENCE):
        return self.hub.wait_session(number, timeout)

    def session_count(self):
        return self.hub.session_count()

    def close(self):
        self.front.close()
        self.hub.close()

    def __enter__(self):
        return self

    def __exit__(self, *_exc):
        self.close()


def tls_settings(ports, client_cert=f"{CERTS}/client.pem", ca_file=f"{CERTS}/ca.pem"):
    return (f"[General]\nSSLPort={','.join(str(p) for p in ports)}\nSSLCAFile={ca_file}\n"
            f"SSLClientCert={client_cert}\n")


# The connection tests of the plain transport, unchanged, with every server behind socat.
OVER_TLS = [
    plain.test_manual_server_gets_hello_then_ready_then_pings,
    plain.test_silent_server_is_closed_after_the_ping_timeout,
    plain.test_hello_of_another_protocol_version_is_refused_and_logged,
    plain.test_two_servers_with_one_serial_give_one_connection,
    plain.test_exit_closes_every_connection_and_the_process_ends,
    plain.test_use_and_stop_using_through_evt_reach_the_server,
]


@pytest.mark.parametrize("case", OVER_TLS, ids=[case.__name__[5:] for case in OVER_TLS])
def test_connection_tests_over_tls(case, sandbox, monkeypatch):
    certs = certificates(sandbox)
    write_plain_config = plain.write_config

    def write_config(box, hubs, **kw):
        ports = [int(entry.rsplit(":", 1)[1]) for entry in hubs]
        kw["extra"] = kw.get("extra", "") + tls_settings(ports)
        write_plain_config(box, hubs, **kw)

    monkeypatch.setattr(plain, "write_config", write_config)
    monkeypatch.setattr(plain, "HubServer", lambda **fields: TlsHub(certs, **fields))
    case(sandbox)


def test_peer_certificate_text_is_answered(sandbox):
    certs = certificates(sandbox)
    with TlsHub(certs, serial="TLS-1") as hub, HubServer(serial="PLAIN-1") as other:
        plain.write_config(sandbox, [f"localhost:{hub.port}", f"127.0.0.1:{other.port}"],
                           extra=tls_settings([hub.port]))
        proc = plain.start(sandbox)
        for server in (hub, other):
            server.wait_session().wait_for(MsgType.CLIENT_READY)
        texts = {n: plain.control(sandbox, f"GET_SSL_PEER_INFO_STRING,{n}") for n in (1, 2, 3)}
        tls_text = [t for t in texts.values() if t]
        assert len(tls_text) == 1, texts
        info = tls_text[0]
        for part in ("cert. version     : 3", "issuer name       : CN=Portvane Test CA",
                     "subject name      : CN=localhost", "localhost"):
            assert part in info, info
        assert not set("\t\r\n") & set(info)
        assert texts[3] == ""
        plain.stop(proc)


def _closes_mid_handshake(listener):
    """Accepts one connection, reads the client hello and closes."""
    sock, _ = listener.accept()
    sock.recv(4096)
    sock.close()


REFUSALS = [
    # name, server certificate (None: a socket that closes mid-handshake), client certificate
    # setting, CA file setting, expected text ({port} is the server's port)
    ("rogue CA", "server-rogue", f"{CERTS}/client.pem", f"{CERTS}/ca.pem",
     "Error -0x2700 during SSL handshake when connecting to localhost:{port}, " + VERIFY_FAILED),
    ("wrong host name", "server-otherhost", f"{CERTS}/client.pem", f"{CERTS}/ca.pem",
     "Error -0x2700 during SSL handshake when connecting to localhost:{port}, " + VERIFY_FAILED),
    ("expired", "server-expired", f"{CERTS}/client.pem", f"{CERTS}/ca.pem",
     "Error -0x2700 during SSL handshake when connecting to localhost:{port}, " + VERIFY_FAILED),
    ("key without password", "server", f"{CERTS}/client-encrypted.pem", f"{CERTS}/ca.pem",
     f"Error, password required for certificate {CERTS}/client-encrypted.pem, but none provided"),
    ("empty CA file setting", "server", f"{CERTS}/client.pem", "",
     "You must specify the SSLCAFile in the settings when connecting to localhost:{port}. In the client right "
     "click USB Hubs->Advanced Settings->Certificate Authority File"),
    ("malformed client certificate list", "server", f"otherhost:1|{CERTS}/client.pem,", f"{CERTS}/ca.pem",
     f"Invalid SSLClientCert path otherhost:1|{CERTS}/client.pem,"),
    ("server closes mid-handshake", None, f"{CERTS}/client.pem", f"{CERTS}/ca.pem",
     "Error -0x7280 during SSL handshake when connecting to localhost:{port}, SSL - The connection indicated an "
     "EOF"),
]


@pytest.mark.parametrize("name,certificate,client_cert,ca_file,expected", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_tls_refusals_are_logged_and_close_the_connection(sandbox, name, certificate, client_cert, ca_file,
                                                          expected):
    certs = certificates(sandbox)
    with HubServer() as hub:
        if certificate:
            front = SocatFront(hub.port, certs, certificate)
            port = front.port
        else:
            front = None
            listener = socket.create_server(("127.0.0.1", 0))
            port = listener.getsockname()[1]
            threading.Thread(target=_closes_mid_handshake, args=(listener,), daemon=True).start()
        try:
            plain.write_config(sandbox, [f"localhost:{port}"], extra=tls_settings([port], client_cert, ca_file))
            proc = plain.start(sandbox)
            started = time.monotonic()
            text = sandbox.wait_log(LOG, expected.format(port=port), proc=proc)
            if name == "key without password":
                # Three questions to the console, each answered with no password.
                assert text.count("Unable to get password with no GUI") == 3
            # The connection is closed (the client keeps the main thread free meanwhile) and
            # the server never got a byte of the protocol.
            assert plain.control(sandbox, "GET_CONNECTION_IP_AS_STRING,1") in ("", "127.0.0.1")
            # Sooner than the handshake's deadline of 15 s.
            assert time.monotonic() - started < 15
            assert hub.session_count() == 0
            plain.stop(proc)
        finally:
            if front:
                front.close()
            else:
                listener.close()


def _trickles_handshake(listener, stop):
    """Accepts, reads the client hello, then announces a long handshake record and sends it
    one byte every 200 ms."""
    sock, _ = listener.accept()
    sock.recv(4096)
    sock.sendall(bytes([0x16, 0x03, 0x03, 0x3E, 0x80]))
    while not stop.is_set():
        try:
            sock.sendall(b"\x02")
        except OSError:
            break
        time.sleep(0.2)
    sock.close()


def test_a_trickling_tls_server_delays_neither_other_servers_nor_exit(sandbox):
    certs = certificates(sandbox)
    listener = socket.create_server(("127.0.0.1", 0))
    slow_port = listener.getsockname()[1]
    stop = threading.Event()
    threading.Thread(target=_trickles_handshake, args=(listener, stop), daemon=True).start()
    try:
        with TlsHub(certs) as hub:
            plain.write_config(sandbox, [f"localhost:{slow_port}", f"localhost:{hub.port}"],
                               extra=tls_settings([slow_port, hub.port]))
            proc = plain.start(sandbox)
            hub.wait_session().wait_for(MsgType.CLIENT_READY)
            started = time.monotonic()
            assert plain.control(sandbox, "EXIT") == "OK"
            assert proc.wait(timeout=20) == 0
            # Sooner than the trickling handshake's deadline of 15 s.
            assert time.monotonic() - started < 12
    finally:
        stop.set()
        listener.close()
