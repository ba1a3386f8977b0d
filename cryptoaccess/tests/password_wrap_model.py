#!/usr/bin/python3
"""Independent model of password wrapping for the crypto access tests.

  password_wrap_model.py wrap|unwrap|unwrap-raw KDF HASH PASSWORD SALT_HEX ITERATIONS CIPHER KEYLEN DATA_HEX

KDF is pbkdf2 (key and IV from one output stream) or pkcs12 (RFC 7292
appendix B: id 1 for the key, id 2 for the IV, over the big-endian UTF-16
password with its terminator). CIPHER is kwp (AES key wrap with padding,
RFC 5649) or cbc (AES-CBC with PKCS#7 padding). KEYLEN is the length of the
derived AES key. unwrap-raw undoes a key wrap with padding under the key
given as SALT_HEX. Prints the result in hex.
"""
import hashlib
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.keywrap import aes_key_unwrap_with_padding, aes_key_wrap_with_padding


def pkcs12_kdf(hash_name, password, salt, ident, iterations, n):
    h = hashlib.new(hash_name)
    u, v = h.digest_size, h.block_size
    pw = (password + "\0").encode("utf-16-be") if password else b""

    def fill(data):
        if not data:
            return b""
        length = v * ((len(data) + v - 1) // v)
        return (data * (length // len(data) + 1))[:length]

    d = bytes([ident]) * v
    i = bytearray(fill(salt) + fill(pw))
    out = b""
    while len(out) < n:
        a = d + bytes(i)
        for _ in range(iterations):
            a = hashlib.new(hash_name, a).digest()
        out += a
        b = int.from_bytes(fill(a)[:v], "big")
        for j in range(0, len(i), v):
            block = (int.from_bytes(i[j:j + v], "big") + b + 1) % (1 << (8 * v))
            i[j:j + v] = block.to_bytes(v, "big")
    return out[:n]


def main():
    op, kdf, hash_name, password, salt_hex, iterations, cipher, keylen, data_hex = sys.argv[1:10]
    salt, iterations, keylen = bytes.fromhex(salt_hex), int(iterations), int(keylen)
    data = bytes.fromhex(data_hex)
    if op == "unwrap-raw":  # SALT_HEX is the key-encryption key itself
        print(aes_key_unwrap_with_padding(salt, data).hex())
        return
    iv_len = 16 if cipher == "cbc" else 0
    if kdf == "pbkdf2":
        both = hashlib.pbkdf2_hmac(hash_name, password.encode("utf-8"), salt, iterations, keylen + iv_len)
        key, iv = both[:keylen], both[keylen:]
    else:
        key = pkcs12_kdf(hash_name, password, salt, 1, iterations, keylen)
        iv = pkcs12_kdf(hash_name, password, salt, 2, iterations, iv_len)
    if cipher == "kwp":
        out = aes_key_wrap_with_padding(key, data) if op == "wrap" else aes_key_unwrap_with_padding(key, data)
    elif op == "wrap":
        padder = padding.PKCS7(128).padder()
        enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        out = enc.update(padder.update(data) + padder.finalize()) + enc.finalize()
    else:
        dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
        unpadder = padding.PKCS7(128).unpadder()
        out = unpadder.update(dec.update(data) + dec.finalize()) + unpadder.finalize()
    print(out.hex())


if __name__ == "__main__":
    main()
