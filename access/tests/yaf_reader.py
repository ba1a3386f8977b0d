#!/usr/bin/python3
"""Independent reader and writer of access files (.yaf), written from the
file layout alone: a 290-byte head (caution text, blanks, magic, format
bytes, IV), then the tagged record enciphered with AES-128 in CBC-stream
mode (CBC over full blocks, a final partial block XORed with the encryption
of the previous ciphertext block, or of the IV) under the record key.

  yaf_reader.py decode FILE KEYHEX
      prints one line each: "head_ok 0|1", "iv HEX", "record HEX", then
      "outer TAG TYPE HEX" and "inner TAG TYPE HEX" per element and
      "wrapping KIND TAG TYPE HEX" per element of each stored wrapping
  yaf_reader.py unwrap-password FILE KEYHEX PASSWORD
  yaf_reader.py unwrap-cert FILE KEYHEX KEY (PEM or DER)
      open the content key through a password or certificate access, then
      decrypt the file's RSA private key with it and check that it belongs
      to the file's public key; print the content key in hex
  yaf_reader.py rewrite FILE KEYHEX OUT LABEL CREATED SAVED CREATOR WRITER
      writes OUT from the fields of FILE with this label, file flag 1, key
      version 0, these times (decimal 100-ns counts) and product codes
  yaf_reader.py same-record A B KEYHEX
      compares the records of two files, ignoring the save time and the
      writer's product code; prints "same" or the first difference
  yaf_reader.py damage-key FILE KEYHEX OUT HOW
      writes OUT from FILE with its RSA public key (PKCS #1, inner tag 46)
      damaged as HOW names (see KEY_DAMAGE; "none" re-encodes it unchanged)
      and enciphered again, as a file damaged inside its body would be
"""
import hashlib
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import padding as rsa_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CAUTION = (b"CAUTION! THIS FILE BELONGS TO KORVO PRODS.\r\n"
           b"PLEASE DO NOT EDIT NOR MODIFY. \r\n"
           b"Any corruption in this file may render other files unreadable\r\n"
           b"and lead to data loss.")
MAGIC = bytes.fromhex("07336171930765921a2a077453475200")
BOOL, U32, GUID, STRING, BLOB, RECORD = 1, 2, 3, 4, 5, 6
PWD, RSA, IND = 32865, 32866, 32867


def head(iv):
    assert len(CAUTION) == 162
    return CAUTION + b"\0" + b" " * 91 + b"\x1a\0" + MAGIC + b"\x01\0" + iv


def aes_block(key, block):
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(block) + enc.finalize()


def cbc_stream(key, iv, data, decrypt):
    full = len(data) // 16 * 16
    if decrypt:
        c = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    else:
        c = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    out = c.update(data[:full]) + c.finalize() if full else b""
    if full < len(data):
        previous = (data if decrypt else out)[full - 16:full] if full else iv
        pad = aes_block(key, previous)
        out += bytes(a ^ b for a, b in zip(data[full:], pad))
    return out


def parse(record):
    """Elements of a record as (tag, type, value); a bad length raises."""
    out, i = [], 0
    while i < len(record):
        tag, typ, zero, length = struct.unpack(">HBBI", record[i:i + 8])
        value = record[i + 8:i + 8 + length]
        if zero != 0 or len(value) != length or not 1 <= typ <= 7:
            raise ValueError("bad element at %d" % i)
        out.append((tag, typ, value))
        i += 8 + length
    return out


def element(tag, typ, value):
    return struct.pack(">HBBI", tag, typ, 0, len(value)) + value


def build(elements):
    return b"".join(element(t, ty, v) for t, ty, v in elements)


def first(elements, tag):
    for t, _, v in elements:
        if t == tag:
            return v
    return None


def read_file(path, key):
    data = open(path, "rb").read()
    iv = data[274:290]
    ok = data[:274] == head(b"")[:274] and len(data) > 290
    return ok, iv, cbc_stream(key, iv, data[290:], True)


def decode(path, key):
    ok, iv, record = read_file(path, key)
    outer = parse(record)
    lines = ["head_ok %d" % ok, "iv " + iv.hex(), "record " + record.hex()]
    lines += ["outer %d %d %s" % (t, ty, v.hex()) for t, ty, v in outer]
    lines += ["inner %d %d %s" % (t, ty, v.hex()) for t, ty, v in parse(first(outer, 32785))]
    for kind, _, stored in parse(first(outer, 32788) or b""):
        lines += ["wrapping %d %d %d %s" % (kind, t, ty, v.hex()) for t, ty, v in parse(stored)]
    return "\n".join(lines)


def pkcs12_kdf(hash_name, password, salt, ident, iterations, n):
    """RFC 7292 appendix B over the big-endian UTF-16 password and its NUL."""
    v = hashlib.new(hash_name).block_size
    pw = (password + "\0").encode("utf-16-be")

    def stretch(data):
        length = v * ((len(data) + v - 1) // v)
        return (data * (length // len(data) + 1))[:length] if data else b""

    i = bytearray(stretch(salt) + stretch(pw))
    out = b""
    while len(out) < n:
        a = bytes([ident]) * v + bytes(i)
        for _ in range(iterations):
            a = hashlib.new(hash_name, a).digest()
        out += a
        b = int.from_bytes(stretch(a)[:v], "big")
        for j in range(0, len(i), v):
            block = (int.from_bytes(i[j:j + v], "big") + b + 1) % (1 << (8 * v))
            i[j:j + v] = block.to_bytes(v, "big")
    return out[:n]


def cbc_unpad(key, iv, data):
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(dec.update(data) + dec.finalize()) + unpadder.finalize()


def check_private_key(outer, content_key):
    """The file's private key, decrypted with the content key, must be the
    private half of its public key."""
    inner = parse(first(outer, 32785))
    der = cbc_unpad(content_key, first(inner, 32808), first(inner, 32815))
    private = serialization.load_der_private_key(der, None)
    public = serialization.load_der_public_key(first(inner, 46))
    if private.public_key().public_numbers() != public.public_numbers():
        raise SystemExit("private key does not match the public key")


def wrappings_of(outer, kind):
    return [dict((t, v) for t, _, v in parse(v)) for t, _, v in parse(first(outer, 32788)) if t == kind]


def unwrap_password(path, key, password):
    _, _, record = read_file(path, key)
    outer = parse(record)
    for w in wrappings_of(outer, PWD):
        scheme = struct.unpack(">I", w[32885])[0]
        hash_name = {12: "sha256", 13: "sha512"}[scheme]
        iterations = struct.unpack(">I", w[32887])[0]
        kek = pkcs12_kdf(hash_name, password, w[32886], 1, iterations, 32)
        kiv = pkcs12_kdf(hash_name, password, w[32886], 2, iterations, 16)
        try:
            content_key = cbc_unpad(kek, kiv, w[32884])
        except ValueError:
            continue
        if hashlib.md5(w[32881]).digest() != w[32882]:
            raise SystemExit("password access id is not the digest of its label")
        check_private_key(outer, content_key)
        return content_key
    raise SystemExit("no password access opens with this password")


def unwrap_cert(path, key, key_file):
    _, _, record = read_file(path, key)
    outer = parse(record)
    data = open(key_file, "rb").read()
    if data.startswith(b"-----"):
        private = serialization.load_pem_private_key(data, None)
    else:
        private = serialization.load_der_private_key(data, None)
    numbers = private.public_key().public_numbers()
    n = numbers.n.to_bytes((numbers.n.bit_length() + 7) // 8, "big")
    e = numbers.e.to_bytes((numbers.e.bit_length() + 7) // 8, "big")
    key_id = hashlib.md5(n + e).digest()
    for w in wrappings_of(outer, RSA):
        if w[32882] != key_id:
            continue
        scheme = struct.unpack(">I", w[32892])[0]
        if scheme == 1:
            pad = rsa_padding.PKCS1v15()
        else:
            h = {3: hashes.SHA256(), 4: hashes.SHA512()}[scheme]
            pad = rsa_padding.OAEP(mgf=rsa_padding.MGF1(algorithm=h), algorithm=h, label=None)
        content_key = private.decrypt(w[32884], pad)
        check_private_key(outer, content_key)
        return content_key
    raise SystemExit("no certificate access for this key")


def rewrite(path, key, out, label, created, saved, creator, writer):
    _, _, record = read_file(path, key)
    outer = parse(record)
    inner = parse(first(outer, 32785))
    fields = {"created": int(created), "saved": int(saved), "creator": creator, "writer": writer}
    by_tag = dict((t, v) for t, _, v in inner)
    # The writer's order of the inner record.
    new_inner = [(32805, GUID, by_tag[32805]), (35, STRING, label.encode("utf-16-le")), (45, BOOL, b"\x01"),
                 (32811, BOOL, b"\x00"), (46, BLOB, by_tag[46]), (32807, U32, by_tag[32807]),
                 (32806, U32, by_tag[32806])]
    if 32808 in by_tag:
        new_inner.append((32808, BLOB, by_tag[32808]))
    new_inner.append((32815, BLOB, by_tag[32815]))
    if 2 in by_tag:
        new_inner.append((2, RECORD, by_tag[2]))
    new_outer = [(32784, U32, struct.pack(">I", 1)), (32785, RECORD, build(new_inner)),
                 (32788, RECORD, first(outer, 32788))]
    if first(outer, 25) is not None:
        new_outer.append((25, RECORD, first(outer, 25)))
    new_outer += [(21, BLOB, struct.pack("<Q", fields["created"])), (22, BLOB, struct.pack("<Q", fields["saved"])),
                  (23, STRING, fields["creator"].encode("utf-16-le")),
                  (24, STRING, fields["writer"].encode("utf-16-le"))]
    body = build(new_outer)
    iv = os.urandom(16)
    with open(out, "wb") as f:
        f.write(head(iv) + cbc_stream(key, iv, body, False))


def same_record(a, b, key):
    left = [(t, ty, v) for t, ty, v in parse(read_file(a, key)[2]) if t not in (22, 24)]
    right = [(t, ty, v) for t, ty, v in parse(read_file(b, key)[2]) if t not in (22, 24)]
    for x, y in zip(left, right):
        if x != y:
            return "differ at tag %d" % x[0]
    return "same" if len(left) == len(right) else "differ in count %d %d" % (len(left), len(right))


def private_key_of(path, key, content_key):
    _, _, record = read_file(path, key)
    inner = parse(first(parse(record), 32785))
    der = cbc_unpad(content_key, first(inner, 32808), first(inner, 32815))
    return serialization.load_der_private_key(der, None)


def unwrap_with_private(outer, kind, private):
    numbers = private.public_key().public_numbers()
    n = numbers.n.to_bytes((numbers.n.bit_length() + 7) // 8, "big")
    e = numbers.e.to_bytes((numbers.e.bit_length() + 7) // 8, "big")
    key_id = hashlib.md5(n + e).digest()
    for w in wrappings_of(outer, kind):
        if w[32882] != key_id:
            continue
        scheme = struct.unpack(">I", w[32892])[0]
        if scheme == 1:
            pad = rsa_padding.PKCS1v15()
        else:
            h = {3: hashes.SHA256(), 4: hashes.SHA512()}[scheme]
            pad = rsa_padding.OAEP(mgf=rsa_padding.MGF1(algorithm=h), algorithm=h, label=None)
        content_key = private.decrypt(w[32884], pad)
        check_private_key(outer, content_key)
        return content_key
    raise SystemExit("no access for this key")


def unwrap_indirect(path, key, other, password):
    """Opens the other access file with its password, takes its private key
    and opens the indirect access of path that names that file."""
    private = private_key_of(other, key, unwrap_password(other, key, password))
    _, _, record = read_file(path, key)
    return unwrap_with_private(parse(record), IND, private)


def der_length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def der_integer(v):
    b = v.to_bytes(v.bit_length() // 8 + 1, "big")  # a leading zero keeps it positive
    return b"\x02" + der_length(len(b)) + b


def der_read(data, i):
    tag, n = data[i], data[i + 1]
    i += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(data[i:i + k], "big")
        i += k
    return tag, data[i:i + n], i + n


def odd_multiple_of(n, p):
    """The first number from n up that p divides and that is odd."""
    while n % p or n % 2 == 0:
        n += 1
    return n


KEY_DAMAGE = {
    "none": lambda n, e: (n, e),
    "even": lambda n, e: (n ^ 1, e),
    "top-bit": lambda n, e: (n ^ (1 << (n.bit_length() - 1)), e),
    "shorter": lambda n, e: (n >> 8 | 1, e),
    "factor-3": lambda n, e: (odd_multiple_of(n, 3), e),
    "factor-4093": lambda n, e: (odd_multiple_of(n, 4093), e),
    "exponent-1": lambda n, e: (n, 1),
    "exponent-even": lambda n, e: (n, e + 1),
    "exponent-huge": lambda n, e: (n, (1 << 80) + 1),
}


def damage_key(path, key, out, how):
    _, iv, record = read_file(path, key)
    outer = parse(record)
    inner = parse(first(outer, 32785))
    der = first(inner, 46)
    if how == "cut":
        damaged = der[:len(der) // 2]
    else:
        _, body, _ = der_read(der, 0)
        _, n, i = der_read(body, 0)
        _, e, _ = der_read(body, i)
        n, e = KEY_DAMAGE[how](int.from_bytes(n, "big"), int.from_bytes(e, "big"))
        content = der_integer(n) + der_integer(e)
        damaged = b"\x30" + der_length(len(content)) + content
    inner = [(t, ty, damaged if t == 46 else v) for t, ty, v in inner]
    outer = [(t, ty, build(inner) if t == 32785 else v) for t, ty, v in outer]
    with open(out, "wb") as f:
        f.write(head(iv) + cbc_stream(key, iv, build(outer), False))


def main():
    op, args = sys.argv[1], sys.argv[2:]
    if op == "decode":
        print(decode(args[0], bytes.fromhex(args[1])))
    elif op == "unwrap-password":
        print(unwrap_password(args[0], bytes.fromhex(args[1]), args[2]).hex())
    elif op == "unwrap-cert":
        print(unwrap_cert(args[0], bytes.fromhex(args[1]), args[2]).hex())
    elif op == "unwrap-indirect":
        print(unwrap_indirect(args[0], bytes.fromhex(args[1]), args[2], args[3]).hex())
    elif op == "rewrite":
        rewrite(args[0], bytes.fromhex(args[1]), *args[2:])
    elif op == "damage-key":
        damage_key(args[0], bytes.fromhex(args[1]), args[2], args[3])
    elif op == "same-record":
        print(same_record(args[0], args[1], bytes.fromhex(args[2])))
    else:
        raise SystemExit("unknown operation " + op)


if __name__ == "__main__":
    main()
