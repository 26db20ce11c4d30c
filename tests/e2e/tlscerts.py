"""Certificates for the FTPS tests: a test CA, server certificates good and bad, a client CA with
a client certificate, and the pin of a certificate's public key.

The client runs with SSL_CERT_FILE at `ca` (and SSL_CERT_DIR at an empty directory), so only this
CA is trusted. Keys are EC P-256: quick to make, and every TLS peer here takes them.
"""

import base64
import datetime
import hashlib
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

PASSPHRASE = b"velkftp-test"  # of client_key_encrypted; the client never asks for it
LOCAL_NAMES = ("localhost", "127.0.0.1", "::1")


class Certs:
    """Paths (str) of the PEM files made by make()."""

    def __init__(self, directory):
        self.directory = str(directory)

    def __repr__(self):
        return "Certs(%r)" % self.directory


def _name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def _san(names):
    entries = []
    for n in names:
        try:
            entries.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            entries.append(x509.DNSName(n))
    return x509.SubjectAlternativeName(entries)


def _cert(subject, key, issuer, issuer_key, start, end, ca=False, names=(), usage=None):
    b = (x509.CertificateBuilder()
         .subject_name(_name(subject))
         .issuer_name(_name(issuer))
         .public_key(key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(start)
         .not_valid_after(end)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
         .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                        critical=False))
    if ca:
        b = b.add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                          key_encipherment=False, data_encipherment=False,
                                          key_agreement=False, key_cert_sign=True, crl_sign=True,
                                          encipher_only=False, decipher_only=False), critical=True)
    if names:
        b = b.add_extension(_san(names), critical=False)
    if usage is not None:
        b = b.add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def _write_key(path, key, password=None):
    enc = (serialization.BestAvailableEncryption(password) if password
           else serialization.NoEncryption())
    return _write(path, key.private_bytes(serialization.Encoding.PEM,
                                          serialization.PrivateFormat.PKCS8, enc))


def _write_cert(path, cert):
    return _write(path, cert.public_bytes(serialization.Encoding.PEM))


def make(directory):
    """Make every certificate and key in `directory` (created if missing); return their Certs."""
    d = str(directory)
    os.makedirs(d, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=3650)
    # the CAs reach back past the expired certificate, so only the leaf is out of date
    ca_start = datetime.datetime(1999, 1, 1, tzinfo=datetime.timezone.utc)
    c = Certs(d)

    def key():
        return ec.generate_private_key(ec.SECP256R1())

    def path(name):
        return os.path.join(d, name)

    ca_key = key()
    ca = _cert("velkftp test CA", ca_key, "velkftp test CA", ca_key, ca_start, end, ca=True)
    c.ca = _write_cert(path("ca.pem"), ca)

    def leaf(stem, issuer, issuer_key, names, first=start, last=end, own=False,
             usage=ExtendedKeyUsageOID.SERVER_AUTH):
        k = key()
        subject = "velkftp test %s" % stem
        if own:
            issuer, issuer_key = subject, k
        cert = _cert(subject, k, issuer, issuer_key, first, last, names=names, usage=usage)
        setattr(c, stem + "_cert", _write_cert(path(stem + "-cert.pem"), cert))
        setattr(c, stem + "_key", _write_key(path(stem + "-key.pem"), k))
        return k

    leaf("server", "velkftp test CA", ca_key, LOCAL_NAMES)
    leaf("self", None, None, LOCAL_NAMES, own=True)
    leaf("other", "velkftp test CA", ca_key, ("other.invalid",))
    # names of both kinds and addresses of both families, none of them this machine's
    leaf("elsewhere", "velkftp test CA", ca_key,
         ("other.invalid", "ftp.other.invalid", "192.0.2.7", "2001:db8::21"))
    leaf("expired", "velkftp test CA", ca_key, LOCAL_NAMES,
         first=datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc),
         last=datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc))

    client_ca_key = key()
    client_ca = _cert("velkftp test client CA", client_ca_key, "velkftp test client CA",
                      client_ca_key, ca_start, end, ca=True)
    c.client_ca = _write_cert(path("client-ca.pem"), client_ca)
    k = leaf("client", "velkftp test client CA", client_ca_key, (),
             usage=ExtendedKeyUsageOID.CLIENT_AUTH)
    c.client_key_encrypted = _write_key(path("client-key-encrypted.pem"), k, PASSPHRASE)
    return c


def pin(cert_path):
    """Return "sha256//<base64>" of the certificate's DER SubjectPublicKeyInfo (curl's pin form)."""
    with open(cert_path, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    spki = cert.public_key().public_bytes(serialization.Encoding.DER,
                                          serialization.PublicFormat.SubjectPublicKeyInfo)
    return "sha256//" + base64.b64encode(hashlib.sha256(spki).digest()).decode("ascii")


_session = {}


def session_certs(tmp_path_factory):
    """Return one Certs per pytest session (made on first use), for a session-scoped fixture."""
    if "certs" not in _session:
        _session["certs"] = make(tmp_path_factory.mktemp("tlscerts"))
    return _session["certs"]
