"""Writes the fuzz seeds of the ASN.1 targets from a corpus made with small
keys:

    BITS=512 sh asn1/tests/support/make_corpus.sh CORPUS
    /usr/bin/python3 asn1/tests/support/make_seeds.py CORPUS fuzz/corpus

Seeds of fuzz_asn1_pdus are two bytes of PDU number (big-endian) and the
DER of one value of that PDU, cut out of the corpus files; the other targets
get whole files.
"""
import os
import shutil
import sys

from cryptography import x509


def tlvs(b):
    """The elements one after another in b: (whole, contents) pairs."""
    out = []
    i = 0
    while i < len(b):
        n = b[i + 1]
        start = i + 2
        if n & 0x80:
            k = n & 0x7F
            n = int.from_bytes(b[start:start + k], "big")
            start += k
        out.append((b[i:start + n], b[start:start + n]))
        i = start + n
    return out


def at(der, *path):
    """The element reached from der by child indexes (an explicit tag or an
    OCTET STRING counts as a parent of what it holds)."""
    whole = der
    for index in path:
        whole = tlvs(tlvs(whole)[0][1])[index][0]
    return whole


def contents(der):
    return tlvs(der)[0][1]


def extension(cert_or_list, oid):
    for e in cert_or_list.extensions:
        if e.oid.dotted_string == oid:
            return e.value.public_bytes()
    raise KeyError(oid)


def main():
    corpus, out = sys.argv[1], sys.argv[2]

    def read(name):
        with open(os.path.join(corpus, name + ".der"), "rb") as f:
            return f.read()

    def seed(pdu, der):
        with open(os.path.join(out, "asn1_pdus", "pdu_%d" % pdu), "wb") as f:
            f.write(pdu.to_bytes(2, "big") + der)

    sub = x509.load_der_x509_certificate(read("sub"))
    leaf = x509.load_der_x509_certificate(read("leaf"))
    indirect = x509.load_der_x509_crl(read("crl_indirect"))
    seed(132, extension(leaf, "2.5.29.35"))
    seed(133, extension(leaf, "2.5.29.14"))
    seed(135, extension(leaf, "2.5.29.15"))
    seed(137, extension(sub, "2.5.29.32"))
    seed(146, extension(sub, "2.5.29.33"))
    seed(154, extension(sub, "2.5.29.19"))
    seed(155, extension(sub, "2.5.29.30"))
    seed(159, extension(sub, "2.5.29.36"))
    seed(165, extension(leaf, "2.5.29.37"))
    seed(167, extension(sub, "2.5.29.54"))
    seed(173, extension(indirect, "2.5.29.28"))
    entry = list(indirect)[0]
    seed(175, extension(entry, "2.5.29.21"))
    seed(176, extension(entry, "2.5.29.29"))

    seed(197, at(read("p8_3des"), 0, 1))
    seed(228, read("p8_rsa"))
    seed(232, read("p8_3des"))

    chain = read("p7_chain")
    seed(209, chain)
    seed(212, at(chain, 1, 0))
    seed(211, at(read("p7_signed"), 1, 0, 2, 1, 0))

    pfx = read("p12_legacy")
    seed(242, pfx)
    seed(217, at(pfx, 2, 0))
    authenticated_safe = contents(at(pfx, 1, 1, 0))
    seed(244, authenticated_safe)
    encrypted_data = at(authenticated_safe, 0, 1, 0)
    seed(227, encrypted_data)
    seed(221, at(encrypted_data, 1))
    safe_contents = contents(at(authenticated_safe, 1, 1, 0))
    seed(245, safe_contents)
    bag = at(safe_contents, 0)
    seed(246, bag)
    seed(252, at(bag, 2, 0))
    plain_safe = contents(at(read("p12_plain"), 1, 1, 0))
    plain_contents = contents(at(plain_safe, 0, 1, 0))
    seed(249, at(plain_contents, 0, 1, 0))

    targets = {
        "asn1_certificate": ["root", "sub", "leaf", "v1", "ec"],
        "asn1_crl": ["crl_v1", "crl_v2", "crl_indirect"],
        "asn1_pkcs7": ["p7_chain", "p7_crl", "p7_signed"],
        "asn1_pkcs8": ["p8_rsa", "p8_ec", "p8_3des", "p8_pbes2"],
        "asn1_pkcs12": ["p12_legacy", "p12_default", "p12_plain", "p12_nomac"],
    }
    for target, names in targets.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for name in names:
            shutil.copy(os.path.join(corpus, name + ".der"), os.path.join(folder, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
