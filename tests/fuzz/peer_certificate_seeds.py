"""Writes the seed inputs of the peer_certificate fuzz target: DER certificates as a server
presents them, made with the openssl command-line tool, with the names and extensions the
TLS library describes (subject alternative names of every kind, key usages, policies, a
description too long for the client's buffer, names that are not ASCII).

    /usr/bin/python3 tests/fuzz/peer_certificate_seeds.py OUTPUT_DIRECTORY
"""

import os
import subprocess
import sys
import tempfile


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def certificate(work, name, subject, extensions=(), key="EC", ca=None):
    """The DER bytes of a certificate, self-signed or signed by ca (the name of an earlier one)."""
    if key == "EC":
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", f"{name}.key", cwd=work)
    else:
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", f"{name}.key", cwd=work)
    addext = [arg for extension in extensions for arg in ("-addext", extension)]
    if ca is None:
        openssl("req", "-x509", "-new", "-utf8", "-config", "openssl.cnf", "-key", f"{name}.key", "-subj", subject, "-days", "30", *addext,
                "-outform", "DER", "-out", f"{name}.der", cwd=work)
    else:
        openssl("req", "-new", "-utf8", "-config", "openssl.cnf", "-key", f"{name}.key", "-subj", subject, *addext, "-out", f"{name}.csr",
                cwd=work)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-set_serial", "7",
                "-days", "30", "-copy_extensions", "copy", "-outform", "DER", "-out", f"{name}.der", cwd=work)
    openssl("x509", "-inform", "DER", "-in", f"{name}.der", "-out", f"{name}.pem", cwd=work)
    with open(os.path.join(work, f"{name}.der"), "rb") as der:
        return der.read()


def seeds(work):
    yield "ca", certificate(work, "ca", "/CN=Portvane Test CA",
                            ["basicConstraints=critical,CA:TRUE,pathlen:0", "keyUsage=critical,keyCertSign,cRLSign"])
    yield "server", certificate(work, "server", "/CN=localhost",
                                ["subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
                                 "extendedKeyUsage=serverAuth,clientAuth"], ca="ca")
    yield "rsa_full_subject", certificate(
        work, "rsa", "/C=DE/ST=Berlin/L=Berlin/O=Hub GmbH/OU=USB/CN=hub.example/emailAddress=admin@hub.example",
        ["keyUsage=digitalSignature,keyEncipherment,dataEncipherment,keyAgreement,nonRepudiation",
         "nsCertType=server,client,email,objsign", "certificatePolicies=1.2.3.4,2.5.29.32.0"], key="RSA")
    yield "names_not_ascii", certificate(work, "utf8", "/O=Zürich Ünterführung/CN=Überhub ❄",
                                         ["subjectAltName=DNS:xn--berhub-mva.example"])
    yield "other_names", certificate(work, "other", "/CN=other",
                                     ["subjectAltName=email:a@b.example,URI:https://hub.example/,"
                                      "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@hub.example,"
                                      "otherName:1.3.6.1.5.5.7.8.4;SEQUENCE:hwmodule",
                                      "extendedKeyUsage=codeSigning,emailProtection,timeStamping,OCSPSigning"])
    many = ",".join(f"DNS:host{n}.a-rather-long-domain-name.example" for n in range(40))
    yield "description_too_long", certificate(work, "long", "/CN=many names", ["subjectAltName=" + many])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "openssl.cnf"), "w") as config:
            # The sequence of a hardware module name, the one other name the library describes.
            config.write("[req]\ndistinguished_name=dn\n[dn]\n"
                         "[hwmodule]\ntype=OID:1.2.3.4\nserial=FORMAT:HEX,OCTETSTRING:01020304\n")
        for name, der in seeds(work):
            with open(os.path.join(out, name), "wb") as seed:
                seed.write(der)


if __name__ == "__main__":
    main()
