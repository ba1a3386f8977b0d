"""Prints what Python cryptography and openssl read from the corpus that
make_corpus.sh made in the folder given as the only argument, one value a
line:

    <file> <key> <value>

Byte strings are lower-case hex, integers are decimal, texts are hex of their
UTF-8 bytes, times are seconds since 1970 (UTC). Absent values are "-".
"""
import datetime
import os
import re
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.serialization import pkcs7, pkcs12

PASSWORD = b"vyr-secret"
CERTS = ["root", "sub", "leaf", "v1", "ec", "future"]
CRLS = ["crl_v1", "crl_v2", "crl_indirect"]


def out(name, key, value):
    print(name, key, value)


def der_int(i):
    """Content octets of a DER INTEGER holding the non-negative i."""
    return i.to_bytes((i.bit_length() + 8) // 8, "big", signed=True).hex()


def seconds(when):
    return int(when.replace(tzinfo=datetime.timezone.utc).timestamp())


def text(s):
    return s.encode("utf-8").hex()


def read(name):
    with open(name + ".der", "rb") as f:
        return f.read()


def extension_values(name, prefix, extensions):
    out(name, prefix + "count", len(extensions))
    for i, e in enumerate(extensions):
        p = "%s%d." % (prefix, i)
        out(name, p + "oid", e.oid.dotted_string)
        out(name, p + "critical", int(e.critical))
        v = e.value
        if isinstance(v, x509.UnrecognizedExtension):
            out(name, p + "der", v.value.hex())
        else:
            out(name, p + "der", v.public_bytes().hex())
        if isinstance(v, x509.BasicConstraints):
            out(name, p + "ca", int(v.ca))
            out(name, p + "pathlen", "-" if v.path_length is None else v.path_length)
        elif isinstance(v, x509.KeyUsage):
            flags = [v.digital_signature, v.content_commitment, v.key_encipherment,
                     v.data_encipherment, v.key_agreement, v.key_cert_sign, v.crl_sign,
                     v.key_agreement and v.encipher_only, v.key_agreement and v.decipher_only]
            out(name, p + "usage", "".join(str(int(f)) for f in flags))
        elif isinstance(v, x509.SubjectKeyIdentifier):
            out(name, p + "keyid", v.digest.hex())
        elif isinstance(v, x509.AuthorityKeyIdentifier):
            out(name, p + "keyid", "-" if v.key_identifier is None else v.key_identifier.hex())
        elif isinstance(v, x509.ExtendedKeyUsage):
            out(name, p + "purposes", ",".join(o.dotted_string for o in v))
        elif isinstance(v, x509.IssuingDistributionPoint):
            out(name, p + "indirect", int(v.indirect_crl))
        elif isinstance(v, x509.CRLReason):
            codes = {"unspecified": 0, "keyCompromise": 1, "cACompromise": 2,
                     "affiliationChanged": 3, "superseded": 4, "cessationOfOperation": 5,
                     "certificateHold": 6, "removeFromCRL": 8, "privilegeWithdrawn": 9,
                     "aACompromise": 10}
            out(name, p + "reason", codes[v.reason.value])
        elif isinstance(v, x509.CertificateIssuer):
            out(name, p + "names", len(v))


def public_key(name, key):
    if isinstance(key, rsa.RSAPublicKey):
        n = key.public_numbers()
        out(name, "key.type", "rsa")
        out(name, "key.n", der_int(n.n))
        out(name, "key.e", der_int(n.e))
    else:
        out(name, "key.type", "ec")
        out(name, "key.point", key.public_bytes(serialization.Encoding.X962,
                                                serialization.PublicFormat.UncompressedPoint).hex())


def certificate(name, c):
    out(name, "version", c.version.value + 1)
    out(name, "serial", der_int(c.serial_number))
    out(name, "tbs", c.tbs_certificate_bytes.hex())
    out(name, "issuer", c.issuer.public_bytes().hex())
    out(name, "subject", c.subject.public_bytes().hex())
    out(name, "subject.rdns", len(c.subject.rdns))
    out(name, "signature", c.signature.hex())
    out(name, "sigalg", c.signature_algorithm_oid.dotted_string)
    out(name, "notbefore", seconds(c.not_valid_before))
    out(name, "notafter", seconds(c.not_valid_after))
    public_key(name, c.public_key())
    extension_values(name, "ext.", c.extensions)


def crl(name, l):
    # The version is the only field cryptography does not show.
    shown = subprocess.run(["openssl", "crl", "-inform", "DER", "-in", name + ".der", "-noout",
                            "-text"], capture_output=True, text=True, check=True).stdout
    out(name, "version", int(re.search(r"Version (\d+)", shown).group(1)))
    out(name, "tbs", l.tbs_certlist_bytes.hex())
    out(name, "issuer", l.issuer.public_bytes().hex())
    out(name, "signature", l.signature.hex())
    out(name, "sigalg", l.signature_algorithm_oid.dotted_string)
    out(name, "thisupdate", seconds(l.last_update))
    out(name, "nextupdate", "-" if l.next_update is None else seconds(l.next_update))
    extension_values(name, "ext.", l.extensions)
    entries = list(l)
    out(name, "entries", len(entries))
    for i, r in enumerate(entries):
        out(name, "entry.%d.serial" % i, der_int(r.serial_number))
        out(name, "entry.%d.date" % i, seconds(r.revocation_date))
        extension_values(name, "entry.%d.ext." % i, r.extensions)


def pkcs7_list(name):
    certs = pkcs7.load_der_pkcs7_certificates(read(name))
    out(name, "certs", len(certs))
    for i, c in enumerate(certs):
        out(name, "cert.%d" % i, c.public_bytes(serialization.Encoding.DER).hex())


def private_key(name, prefix, key):
    if isinstance(key, rsa.RSAPrivateKey):
        p = key.private_numbers()
        out(name, prefix + "type", "rsa")
        for k, v in (("n", p.public_numbers.n), ("e", p.public_numbers.e), ("d", p.d),
                     ("p", p.p), ("q", p.q), ("dp", p.dmp1), ("dq", p.dmq1), ("qinv", p.iqmp)):
            out(name, prefix + k, der_int(v))
    else:
        out(name, prefix + "type", "ec")
        out(name, prefix + "scalar", der_int(key.private_numbers().private_value))


def pkcs8(name, password=None):
    private_key(name, "key.", serialization.load_der_private_key(read(name), password))


def pkcs12_file(name, password=PASSWORD):
    data = read(name)
    p = pkcs12.load_pkcs12(data, password)
    private_key(name, "key.", p.key)
    certs = [p.cert] + list(p.additional_certs)
    out(name, "certs", len(certs))
    for i, c in enumerate(certs):
        out(name, "cert.%d" % i, c.certificate.public_bytes(serialization.Encoding.DER).hex())
        out(name, "cert.%d.name" % i, "-" if c.friendly_name is None else text(c.friendly_name.decode()))
    info = subprocess.run(["openssl", "pkcs12", "-info", "-noout", "-legacy", "-in", name + ".der",
                           "-passin", "pass:" + PASSWORD.decode()],
                          capture_output=True, text=True).stderr
    mac = re.search(r"MAC: (\S+), Iteration (\d+)", info)
    out(name, "mac.alg", mac.group(1) if mac else "-")
    out(name, "mac.iterations", mac.group(2) if mac else "-")
    salt = re.search(r"salt length: (\d+)", info)
    out(name, "mac.saltlength", salt.group(1) if salt else "-")
    encrypted = re.findall(r"PKCS7 Encrypted data: ([^\n]*)", info)
    out(name, "encrypted", len(encrypted))
    for i, e in enumerate(encrypted):
        iterations = re.search(r"Iteration (\d+)", e)
        out(name, "encrypted.%d.iterations" % i, iterations.group(1))
    shrouded = re.findall(r"Shrouded Keybag: ([^\n]*)", info)
    for i, e in enumerate(shrouded):
        out(name, "shrouded.%d.iterations" % i, re.search(r"Iteration (\d+)", e).group(1))
    out(name, "plain", len(re.findall(r"^PKCS7 Data$", info, re.M)))
    out(name, "keybags", len(re.findall(r"^Key bag$", info, re.M)))
    out(name, "certbags", len(re.findall(r"^Certificate bag$", info, re.M)))


def main():
    os.chdir(sys.argv[1])
    for name in CERTS:
        certificate(name, x509.load_der_x509_certificate(read(name)))
    for name in CRLS:
        crl(name, x509.load_der_x509_crl(read(name)))
    for name in ("p7_chain", "p7_crl", "p7_signed"):
        pkcs7_list(name)
    pkcs8("p8_rsa")
    pkcs8("p8_ec")
    pkcs8("p8_pbes2", PASSWORD)
    pkcs8("p8_3des", PASSWORD)
    for name in ("p12_legacy", "p12_default", "p12_plain"):
        pkcs12_file(name)
    # Without a MAC there is nothing the password could be checked against.
    pkcs12_file("p12_nomac", None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
