#!/usr/bin/python3
"""Slow reference model of the crypto core's seeded RSA key-pair generation,
in plain Python integers: a Hash_DRBG over SHA-512 (NIST SP 800-90A,
no nonce, personalisation "*RSAGEN*") feeds the prime search (210-wheel,
gcd with the primes 11..181, Fermat to base 2, ten Miller-Rabin rounds with
drawn bases), the size, distance and private-exponent checks and the
pairwise test.

  rsa_keygen_model.py SEEDHEX BITS EXPONENTHEX
prints n, d, p, q, dp, dq and qinv as hex lines "name=value".
"""
import hashlib
import math
import sys

SEEDLEN = 111  # bytes, SHA-512


def sha512(*parts):
    h = hashlib.sha512()
    for p in parts:
        h.update(p)
    return h.digest()


def hash_df(data, nbytes):
    out = b""
    counter = 1
    while len(out) < nbytes:
        out += sha512(bytes([counter]), (nbytes * 8).to_bytes(4, "big"), data)
        counter += 1
    return out[:nbytes]


class HashDrbg:
    def __init__(self, entropy, nonce, personalization):
        self.v = hash_df(entropy + nonce + personalization, SEEDLEN)
        self.c = hash_df(b"\x00" + self.v, SEEDLEN)
        self.counter = 1

    def generate(self, n):
        mod = 1 << (8 * SEEDLEN)
        data = int.from_bytes(self.v, "big")
        out = b""
        while len(out) < n:
            out += sha512(data.to_bytes(SEEDLEN, "big"))
            data = (data + 1) % mod
        h = int.from_bytes(sha512(b"\x03" + self.v), "big")
        v = (int.from_bytes(self.v, "big") + h + int.from_bytes(self.c, "big") + self.counter) % mod
        self.v = v.to_bytes(SEEDLEN, "big")
        self.counter += 1
        return out[:n]


GAPS = [2, 10, 2, 4, 2, 4, 6, 2, 6, 4, 2, 4, 6, 6, 2, 6, 4, 2, 6, 4, 6, 8, 4, 2,
        4, 2, 4, 8, 6, 4, 6, 2, 4, 6, 2, 6, 6, 4, 2, 4, 6, 2, 6, 4, 2, 4, 2, 10]
SMALL = 1
for prime in range(11, 182):
    if all(prime % d for d in range(2, int(prime ** 0.5) + 1)):
        SMALL *= prime


def miller_rabin(drbg, c, rounds):
    r, s = c - 1, 0
    while r % 2 == 0:
        r //= 2
        s += 1
    nbytes = (c.bit_length() + 7) // 8
    for _ in range(rounds):
        while True:
            b = int.from_bytes(drbg.generate(nbytes), "big") % c
            if b > 1:
                break
        y = pow(b, r, c)
        if y == 1:
            continue
        squarings = 0
        while y != c - 1:
            if squarings + 1 >= s:
                return False
            y = y * y % c
            squarings += 1
            if y == 1:
                return False
    return True


def find_prime(drbg, c, e):
    rho = c % 210
    residue = 0
    for i in range(1, 49):
        residue += GAPS[i - 1]
        if residue - 1 >= rho:
            c += residue - 1 - rho
            index = i % 48
            break
    while True:
        if math.gcd(SMALL, c) == 1 and pow(2, c - 1, c) == 1:
            if miller_rabin(drbg, c, 10) and math.gcd(c - 1, e) == 1:
                return c
        c += GAPS[index]
        index = (index + 1) % 48


def draw_top(drbg, nbytes):
    while True:
        b = drbg.generate(nbytes)
        if b[0] & 0x80:
            return int.from_bytes(b, "big")


def generate(seed, bits, e):
    drbg = HashDrbg(seed, b"", b"*RSAGEN*")
    half = bits // 16
    k = bits // 8
    min_distance = bits // 2 - 100 if bits > 400 else bits // 4
    while True:
        p = draw_top(drbg, half)
        q = draw_top(drbg, half)
        if (p * q).bit_length() != bits:
            continue
        p = find_prime(drbg, p, e)
        q = find_prime(drbg, q, e)
        n = p * q
        if n.bit_length() != bits:
            continue
        if p < q:
            p, q = q, p
        if (p - q).bit_length() < min_distance:
            continue
        d = pow(e, -1, (p - 1) * (q - 1))
        if d.bit_length() <= bits // 2:
            continue
        m = bytearray(drbg.generate(k))
        m[0] &= 0x7F
        m = int.from_bytes(m, "big")
        if pow(pow(m, e, n), d, n) != m:
            continue
        return n, d, p, q


def main():
    seed = bytes.fromhex(sys.argv[1])
    bits = int(sys.argv[2])
    e = int(sys.argv[3], 16)
    n, d, p, q = generate(seed, bits, e)
    values = [("n", n), ("d", d), ("p", p), ("q", q), ("dp", d % (p - 1)), ("dq", d % (q - 1)),
              ("qinv", pow(q, -1, p))]
    for name, value in values:
        print("%s=%x" % (name, value))


if __name__ == "__main__":
    main()
