"""Writes copies of corpus files in which components equal to their DEFAULT
are written out, as some issuing software does, signed again with the
issuer's key so that the copies stay valid:

    leaf_defaults.der  the leaf with "critical FALSE" in every extension that
                       had no critical flag and basicConstraints "cA FALSE"
    v1_version0.der    the version 1 certificate with its version 0 written
    crl_defaults.der   crl_v2 with "critical FALSE" in every CRL and entry
                       extension without the flag and an issuingDistribution-
                       Point with onlyContainsUserCerts and indirectCRL FALSE
    p12_iter1.der      p12_plain with MAC iterations 1 written (the MAC does
                       not cover its own parameters)

Runs in the corpus folder that make_corpus.sh fills.
"""
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

CRITICAL_FALSE = bytes.fromhex("010100")
BASIC_CONSTRAINTS = bytes.fromhex("0603551d13")
ISSUING_DIST_POINT = bytes.fromhex("0603551d1c")


def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + length + body


def read_length(der, at):
    """The length at der[at] and where the contents start."""
    n = der[at]
    at += 1
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(der[at:at + k], "big")
        at += k
    return n, at


def body(der):
    """The contents of the element der begins with."""
    n, at = read_length(der, 1)
    return der[at:at + n]


def children(der):
    """The elements inside the element der begins with (one-byte tags)."""
    n, at = read_length(der, 1)
    end = at + n
    out = []
    while at < end:
        start = at
        n, at = read_length(der, at + 1)
        out.append(der[start:at + n])
        at += n
    return out


def explicit_extensions(extensions, value_of={}):
    """An Extensions SEQUENCE with "critical FALSE" written where absent and
    the values of the OIDs in value_of rewritten by their functions."""
    out = []
    for ext in children(extensions):
        parts = children(ext)
        oid, value = parts[0], parts[-1]
        if oid in value_of:
            value = tlv(0x04, value_of[oid](body(value)))
        critical = parts[1] if len(parts) == 3 else CRITICAL_FALSE
        out.append(tlv(0x30, oid + critical + value))
    return tlv(0x30, b"".join(out))


def sign(tbs, outer, key_file, digest):
    key = serialization.load_pem_private_key(open(key_file, "rb").read(), None)
    signature = key.sign(tbs, padding.PKCS1v15(), digest)
    algorithm = children(outer)[1]
    return tlv(0x30, tbs + algorithm + tlv(0x03, b"\0" + signature))


def read(name):
    return open(name + ".der", "rb").read()


def write(name, der):
    open(name + ".der", "wb").write(der)


def leaf():
    cert = read("leaf")
    tbs = children(cert)[0]
    parts = children(tbs)
    assert parts[-1][0] == 0xA3
    extensions = children(parts[-1])[0]
    value_of = {BASIC_CONSTRAINTS: lambda value: bytes.fromhex("3003010100")}
    parts[-1] = tlv(0xA3, explicit_extensions(extensions, value_of))
    write("leaf_defaults", sign(tlv(0x30, b"".join(parts)), cert, "sub.key", hashes.SHA256()))


def v1():
    cert = read("v1")
    tbs = children(cert)[0]
    assert body(tbs)[0] != 0xA0
    tbs = tlv(0x30, bytes.fromhex("a003020100") + body(tbs))
    write("v1_version0", sign(tbs, cert, "leaf.key", hashes.SHA1()))


def idp_with_false_flags(value):
    """onlyContainsUserCerts [1] and indirectCRL [4] FALSE, in tag order."""
    parts = children(value) + [bytes.fromhex("810100"), bytes.fromhex("840100")]
    return tlv(0x30, b"".join(sorted(parts, key=lambda p: p[0] & 0x1F)))


def crl():
    crl = read("crl_v2")
    parts = children(children(crl)[0])
    # version, signature, issuer, thisUpdate, nextUpdate, revokedCertificates, [0] crlExtensions
    assert [p[0] for p in parts] == [0x02, 0x30, 0x30, 0x17, 0x17, 0x30, 0xA0]
    entries = []
    for entry in children(parts[5]):
        e = children(entry)
        if len(e) == 3:
            e[2] = explicit_extensions(e[2])
        entries.append(tlv(0x30, b"".join(e)))
    parts[5] = tlv(0x30, b"".join(entries))
    value_of = {ISSUING_DIST_POINT: idp_with_false_flags}
    parts[6] = tlv(0xA0, explicit_extensions(children(parts[6])[0], value_of))
    write("crl_defaults", sign(tlv(0x30, b"".join(parts)), crl, "sub.key", hashes.SHA256()))


def pfx():
    parts = children(read("p12_plain"))
    assert len(parts) == 3 and len(children(parts[2])) == 2
    mac = tlv(0x30, b"".join(children(parts[2])) + bytes.fromhex("020101"))
    write("p12_iter1", tlv(0x30, parts[0] + parts[1] + mac))


leaf()
v1()
crl()
pfx()
