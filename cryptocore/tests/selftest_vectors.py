#!/usr/bin/python3
"""Computes the start-up known-answer values of the digests, HMAC and the
RSA-PSS signature independently of the core (hashlib, hmac, Python integers
and an RSA key made by `openssl genrsa 2048`):

    selftest_vectors.py digests         FIPS 180-4 messages, FIPS 198 Sample #2
    selftest_vectors.py rsa KEY.pem     the PSS signature (SHA-256, MGF1-SHA-256,
                                        32-byte salt) of the fixed message

The printed values are committed in cryptocore/selftest/selftest_vectors.cpp.
"""
import hashlib
import hmac
import subprocess
import sys

MESSAGE = b"Power-up signature test 2048"  # 28 bytes
SALT = b"fixed salt for the start-up test"  # 32 bytes


def digests():
    msgs = [b"", b"abc", b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"]
    for name in ("sha1", "sha256", "sha512"):
        for m in msgs:
            print(name, repr(m[:8]), hashlib.new(name, m).hexdigest())
    key = bytes(range(0x30, 0x44))
    for name in ("sha1", "sha256", "sha512"):
        print("hmac", name, hmac.new(key, b"Sample #2", name).hexdigest())


def mgf1(seed, n):
    out, c = b"", 0
    while len(out) < n:
        out += hashlib.sha256(seed + c.to_bytes(4, "big")).digest()
        c += 1
    return out[:n]


def pss_encode(mhash, salt, em_bits):
    em_len = (em_bits + 7) // 8
    h = hashlib.sha256(b"\x00" * 8 + mhash + salt).digest()
    db = b"\x00" * (em_len - len(salt) - len(h) - 2) + b"\x01" + salt
    masked = bytearray(a ^ b for a, b in zip(db, mgf1(h, len(db))))
    masked[0] &= 0xFF >> (8 * em_len - em_bits)
    return bytes(masked) + h + b"\xbc"


def key_numbers(pem):
    text = subprocess.run(["openssl", "rsa", "-in", pem, "-text", "-noout"], capture_output=True, text=True,
                          check=True).stdout
    fields, cur = {}, None
    for line in text.splitlines():
        if line and not line.startswith(" ") and ":" in line:
            name, _, rest = line.partition(":")
            cur = name.strip()
            fields[cur] = rest.strip()
        elif cur:
            fields[cur] += line.strip()
    n = int(fields["modulus"].replace(":", ""), 16)
    d = int(fields["privateExponent"].replace(":", ""), 16)
    e = int(fields["publicExponent"].split()[0])
    return n, e, d


def rsa(pem):
    n, e, d = key_numbers(pem)
    assert n.bit_length() == 2048 and e == 65537
    em = pss_encode(hashlib.sha256(MESSAGE).digest(), SALT, 2047)
    sig = pow(int.from_bytes(em, "big"), d, n)
    assert pow(sig, e, n) == int.from_bytes(em, "big")
    print("modulus", n.to_bytes(256, "big").hex())
    print("privateExponent", d.to_bytes(256, "big").hex())
    print("message", MESSAGE.hex(), len(MESSAGE))
    print("salt", SALT.hex(), len(SALT))
    print("signature", sig.to_bytes(256, "big").hex())


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "digests":
        digests()
    elif len(sys.argv) == 3 and sys.argv[1] == "rsa":
        rsa(sys.argv[2])
    else:
        sys.exit(__doc__)
