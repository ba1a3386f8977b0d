#!/usr/bin/python3
"""Slow reference model of the MKV128 block cipher (128-bit blocks, keys of
16, 24 or 32 bytes, 6 to 8 rounds of an S-box layer built from inversion in
GF(2^8), a 4x4 byte mixing matrix and a word diffusion, with round keys from
a two-branch Feistel schedule): byte-level field arithmetic, no lookup
tables shared with the C++ code.

  mkv128_model.py                  prints the three known-answer vectors
  mkv128_model.py KEYHEX PLAINHEX ...  prints the ciphertext of each pair
"""
import sys

POLY = 0x11B
L = [[0x02, 0x03, 0x01, 0x01],
     [0x01, 0x02, 0x03, 0x01],
     [0x01, 0x01, 0x02, 0x03],
     [0x03, 0x01, 0x01, 0x02]]


def fmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        if a & 0x100:
            a ^= POLY
        b >>= 1
    return r


def finv(a):
    # a^254 = a^-1 in GF(2^8), and 0 for 0
    r = 1
    for _ in range(254):
        r = fmul(r, a)
    return r


def rotl8(x, n):
    return ((x << n) | (x >> (8 - n))) & 0xFF


def sbox(x):
    b = finv(x)
    return b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63


S = [sbox(x) for x in range(256)]


def word_bytes(w):
    return [(w >> 24) & 0xFF, (w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF]


def bytes_word(b):
    return (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]


def apply_l(w):
    x = word_bytes(w)
    y = [0, 0, 0, 0]
    for i in range(4):
        for k in range(4):
            y[i] ^= fmul(L[i][k], x[k])
    return bytes_word(y)


def sw(w):
    return bytes_word([S[b] for b in word_bytes(w)])


def m(w):
    return apply_l(sw(w))


def d(x):
    x0, x1, x2, x3 = x
    return [x1 ^ x2 ^ x3, x0 ^ x2 ^ x3, x0 ^ x1 ^ x3, x0 ^ x1 ^ x2]


def words(b):
    return [bytes_word(b[4 * i:4 * i + 4]) for i in range(len(b) // 4)]


def step_f(x, c):
    x = list(x)
    x[3] ^= c
    for _ in range(2):
        x = d([sw(m(w)) for w in x])
    return x


def round_keys(key):
    n = {16: 6, 24: 7, 32: 8}[len(key)]
    k0 = words(key[:16])
    if len(key) == 16:
        k1 = [~w & 0xFFFFFFFF for w in k0]
    elif len(key) == 24:
        k1 = words(key[16:24]) + [~w & 0xFFFFFFFF for w in k0[2:]]
    else:
        k1 = words(key[16:32])
    rk = [k0]
    a, b = k0, k1
    for i in range(n):
        fa = step_f(a, 2 * i + 1)
        fb = step_f(b, 2 * i + 2)
        a, b = fb, [p ^ q for p, q in zip(fa, fb)]
        rk += [a, b]
    return n, rk


def encrypt(key, plain):
    n, rk = round_keys(key)
    x = [w ^ k for w, k in zip(words(plain), rk[0])]
    for r in range(1, n + 1):
        u = [m(xj) ^ kj for xj, kj in zip(x, rk[2 * r - 1])]
        v = [sw(uj) for uj in u]
        x = [p ^ q for p, q in zip(d(v), rk[2 * r])]
    return b"".join(w.to_bytes(4, "big") for w in x)


KAT_KEY = bytes(range(32))
KAT_PLAIN = bytes.fromhex("00112233445566778899aabbccddeeff")

if __name__ == "__main__":
    if len(sys.argv) > 1:
        pairs = sys.argv[1:]
        for key, plain in zip(pairs[0::2], pairs[1::2]):
            print(encrypt(bytes.fromhex(key), bytes.fromhex(plain)).hex())
    else:
        for n in (16, 24, 32):
            print(n, encrypt(KAT_KEY[:n], KAT_PLAIN).hex())
