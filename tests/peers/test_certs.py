"""Test certificates for TLS tests, made with the openssl command-line tool.

Run ``python3 test_certs.py DIRECTORY`` (or call make_certificates) to create, in DIRECTORY:

    ca.pem                      the test CA that the client trusts ("/General/SSLCAFile")
    rogue-ca.pem                another CA that nobody trusts
    server.pem, server.key      localhost, 127.0.0.1 and ::1, signed by the test CA
    server-otherhost.pem/.key   only "otherhost", signed by the test CA
    server-expired.pem/.key     localhost, signed by the test CA, expired
    server-rogue.pem/.key       localhost, signed by the rogue CA
    client.pem                  a client certificate and its plain key in one file
    client-encrypted.pem        a client certificate and its key in encrypted traditional PEM
                                (AES-128-CBC, password CLIENT_KEY_PASSWORD), in one file
    client-rogue.pem            a client certificate signed by the rogue CA, with its key
    client-cert-only.pem        a client certificate without its key
    empty.pem                   an empty file

Keys are P-256, so that making them takes no time.
"""

import os
import subprocess
import sys

CLIENT_KEY_PASSWORD = "vedizuda-key-pass"

_serial = [1000]


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _key(directory, name):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name, cwd=directory)


def _ca(directory, name, subject):
    _key(directory, f"{name}.key")
    _openssl("req", "-x509", "-new", "-key", f"{name}.key", "-out", f"{name}.pem", "-subj", subject, "-days", "30",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             cwd=directory)


def _leaf(directory, name, subject, ca, extensions, days=30):
    """Key name.key and certificate name.pem signed by ca; days may be negative (expired)."""
    _key(directory, f"{name}.key")
    _openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj", subject, cwd=directory)
    with open(os.path.join(directory, f"{name}.ext"), "w") as ext:
        ext.write("[v3]\nbasicConstraints=CA:FALSE\n" + extensions)
    _serial[0] += 1
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
             "-set_serial", str(_serial[0]), "-days", str(days), "-extfile", f"{name}.ext", "-extensions", "v3",
             "-out", f"{name}.pem", cwd=directory)
    os.unlink(os.path.join(directory, f"{name}.csr"))
    os.unlink(os.path.join(directory, f"{name}.ext"))


def _concatenate(directory, target, *parts):
    with open(os.path.join(directory, target), "wb") as out:
        for part in parts:
            with open(os.path.join(directory, part), "rb") as source:
                out.write(source.read())


SERVER_EXTENSIONS = ("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                     "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
CLIENT_EXTENSIONS = "keyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n"


def make_certificates(directory):
    """Creates every file listed above in directory (which must exist); returns a dict from
    the file name without ".pem" to its absolute path (keys end in "-key")."""
    directory = os.path.abspath(directory)
    _ca(directory, "ca", "/CN=Portvane Test CA")
    _ca(directory, "rogue-ca", "/CN=Rogue Test CA")
    _leaf(directory, "server", "/CN=localhost", "ca", SERVER_EXTENSIONS)
    _leaf(directory, "server-otherhost", "/CN=otherhost", "ca",
          "subjectAltName=DNS:otherhost\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    _leaf(directory, "server-expired", "/CN=localhost", "ca", SERVER_EXTENSIONS, days=-1)
    _leaf(directory, "server-rogue", "/CN=localhost", "rogue-ca", SERVER_EXTENSIONS)
    _leaf(directory, "client-plain", "/CN=Portvane Test Client", "ca", CLIENT_EXTENSIONS)
    _leaf(directory, "client-rogue-cert", "/CN=Rogue Test Client", "rogue-ca", CLIENT_EXTENSIONS)
    _concatenate(directory, "client.pem", "client-plain.pem", "client-plain.key")
    _concatenate(directory, "client-rogue.pem", "client-rogue-cert.pem", "client-rogue-cert.key")
    _concatenate(directory, "client-cert-only.pem", "client-plain.pem")
    _openssl("ec", "-in", "client-plain.key", "-aes128", "-passout", f"pass:{CLIENT_KEY_PASSWORD}",
             "-out", "client-encrypted.key", cwd=directory)
    _concatenate(directory, "client-encrypted.pem", "client-plain.pem", "client-encrypted.key")
    open(os.path.join(directory, "empty.pem"), "w").close()
    paths = {}
    for name in os.listdir(directory):
        base, extension = os.path.splitext(name)
        if extension == ".pem":
            paths[base] = os.path.join(directory, name)
        elif extension == ".key":
            paths[base + "-key"] = os.path.join(directory, name)
    return paths


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write(f"usage: {sys.argv[0]} DIRECTORY\n")
        sys.exit(2)
    os.makedirs(sys.argv[1], exist_ok=True)
    make_certificates(sys.argv[1])
