#!/usr/bin/python3
"""Writes a copy of a PEM certificate with one bit flipped, as damage on disk
would leave it, in a place named by HOW: "key" (a middle byte of the RSA
modulus), "serial" (the last byte of the serial number) or "signature" (a
middle byte of the signature value). The copy still decodes and is still
issued by its own subject.

  damage_cert.py IN.pem OUT.pem HOW
"""
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization


def main():
    source, target, how = sys.argv[1:4]
    cert = x509.load_pem_x509_certificate(open(source, "rb").read())
    der = bytearray(cert.public_bytes(serialization.Encoding.DER))
    if how == "key":
        n = cert.public_key().public_numbers().n
        needle = n.to_bytes((n.bit_length() + 7) // 8, "big")
        at = bytes(der).index(needle) + len(needle) // 2
    elif how == "serial":
        serial = cert.serial_number.to_bytes((cert.serial_number.bit_length() + 8) // 8, "big")
        at = bytes(der).index(b"\x02" + bytes([len(serial)]) + serial) + 1 + len(serial)
    elif how == "signature":
        at = bytes(der).rindex(cert.signature) + len(cert.signature) // 2
    else:
        raise SystemExit("unknown damage " + how)
    der[at] ^= 0x01
    damaged = x509.load_der_x509_certificate(bytes(der))
    open(target, "wb").write(damaged.public_bytes(serialization.Encoding.PEM))


if __name__ == "__main__":
    main()
