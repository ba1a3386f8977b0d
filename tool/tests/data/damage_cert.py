#!/usr/bin/python3
"""Writes a copy of a PEM certificate with one bit flipped, as damage on disk
would leave it, in a place named by HOW: "key" (a middle byte of the RSA
modulus), "key-even" (its lowest bit), "key-factor" (the first bit from the
middle on whose flip leaves a modulus with a prime factor below 4096),
"serial" (the last byte of the serial number) or "signature" (a middle byte
of the signature value). The copy still decodes and keeps its issuer.

  damage_cert.py IN.pem OUT.pem HOW
"""
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization


def main():
    source, target, how = sys.argv[1:4]
    cert = x509.load_pem_x509_certificate(open(source, "rb").read())
    der = bytearray(cert.public_bytes(serialization.Encoding.DER))
    if how.startswith("key"):
        n = cert.public_key().public_numbers().n
        needle = n.to_bytes((n.bit_length() + 7) // 8, "big")
        start = bytes(der).index(needle)
        at = start + len(needle) // 2
        if how == "key-even":
            at = start + len(needle) - 1
        elif how == "key-factor":
            primes = [p for p in range(3, 4096, 2) if all(p % d for d in range(3, int(p ** 0.5) + 1, 2))]
            bits = len(needle) * 8
            flip = next(b for b in range(bits // 2, bits - 1)
                        if any((n ^ (1 << b)) % p == 0 for p in primes))
            at = start + len(needle) - 1 - flip // 8
            der[at] ^= 1 << (flip % 8)
            open(target, "wb").write(x509.load_der_x509_certificate(bytes(der)).public_bytes(
                serialization.Encoding.PEM))
            return
        elif how != "key":
            raise SystemExit("unknown damage " + how)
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
