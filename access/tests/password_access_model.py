#!/usr/bin/python3
"""Independent model that opens a stored password access.

  password_access_model.py COLLECTION_HEX PASSWORD KEYLEN

COLLECTION_HEX is the stored collection of accesses; its first password
access (element 32865) is read with a parser of its own (element = big-endian
u16 tag, u8 type, a zero byte, big-endian u32 length, value). The verifier is
checked first (PKCS#12 derivation, id 3, schemes 20-23; PBKDF2 for 41-43),
then the wrapped key is deciphered with AES-CBC and PKCS#7 padding under the
key (id 1) and IV (id 2) derived with the wrap scheme (10-13; PBKDF2 for
41-43: key and IV from one stream). KEYLEN is the content key's length.
Prints the content key in hex; exits 2 when the password does not match.
"""
import hashlib
import os
import struct
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "cryptoaccess", "tests"))
from password_wrap_model import pkcs12_kdf  # noqa: E402

HASHES = {0: "md5", 1: "sha1", 2: "sha256", 3: "sha512"}


def elements(data):
    out = []
    while data:
        tag, typ, zero, length = struct.unpack(">HBBI", data[:8])
        if zero != 0 or len(data) < 8 + length:
            raise ValueError("bad element")
        out.append((tag, typ, data[8:8 + length]))
        data = data[8 + length:]
    return out


def first(items, tag):
    for t, _, value in items:
        if t == tag:
            return value
    raise KeyError(tag)


def u32(items, tag):
    return struct.unpack(">I", first(items, tag))[0]


def derive(scheme, base, password, salt, iterations, ident, n):
    if scheme in (41, 42, 43):
        return hashlib.pbkdf2_hmac(HASHES[scheme - 40], password.encode("utf-8"), salt, iterations, n)
    return pkcs12_kdf(HASHES[scheme - base], password, salt, ident, iterations, n)


def main():
    collection, password, keylen = bytes.fromhex(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    access = elements(first(elements(collection), 32865))
    verifier = first(access, 32889)
    check = derive(u32(access, 32888), 20, password, first(access, 32890), u32(access, 32891), 3, len(verifier))
    if check != verifier:
        print("wrong password")
        sys.exit(2)
    if u32(access, 32892) != 102:
        raise ValueError("only AES-CBC with padding is modelled")
    scheme, salt, iterations = u32(access, 32885), first(access, 32886), u32(access, 32887)
    if scheme in (41, 42, 43):
        both = derive(scheme, 0, password, salt, iterations, 0, keylen + 16)
        key, iv = both[:keylen], both[keylen:]
    else:
        key = derive(scheme, 10, password, salt, iterations, 1, keylen)
        iv = derive(scheme, 10, password, salt, iterations, 2, 16)
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    plain = unpadder.update(dec.update(first(access, 32884)) + dec.finalize()) + unpadder.finalize()
    print(plain.hex())


if __name__ == "__main__":
    main()
