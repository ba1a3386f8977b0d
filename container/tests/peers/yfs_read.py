#!/usr/bin/python3
"""Reads container catalogues and entry streams with python3 alone (plus
python3-cryptography for AES), from the record and unit layouts, sharing no
code with the container library.

Usage:
  yfs_read.py catalog FILE
      One line per entry of the catalogue record in FILE:
      id parent folder size creation lastwrite lastaccess name masked first second
      (ids and byte strings in hex, name as UTF-8 hex, '-' for an absent value),
      after a first line "version masking noext kind secondmacs".
  yfs_read.py unmask KEY IV ID MASKEDHEX
      The plain name (UTF-8) behind a masked name.
  yfs_read.py entry KEY IV ID LEVEL FILE
      The plain bytes of an entry stream: decrypted unit by unit, inflated
      when LEVEL is not 0; written to standard output.
  yfs_read.py checksum ID KIND FILE
      The unit checksum of the bytes in FILE in hex.
  yfs_read.py mac MACKEY KIND ID CHECKSUMHEX
      The entry MAC of a checksum in hex.
KEY, IV, ID and MACKEY are hex. Exits with status 3 on a malformed record.
"""
import hashlib
import hmac
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

UNIT = 512
HASHES = {2: hashlib.sha1, 3: hashlib.sha256, 4: hashlib.sha512}


def fail(msg):
    sys.stderr.write("yfs_read: %s\n" % msg)
    sys.exit(3)


def elements(data):
    """The (tag, type, value) elements of one record."""
    out, at = [], 0
    while at < len(data):
        if at + 8 > len(data):
            fail("element header cut at %d" % at)
        tag, kind, zero, length = struct.unpack_from(">HBBI", data, at)
        if zero != 0 or kind < 1 or kind > 7:
            fail("bad element header at %d" % at)
        value = data[at + 8:at + 8 + length]
        if len(value) != length:
            fail("element value cut at %d" % at)
        out.append((tag, kind, value))
        at += 8 + length
    return out


def first(elems, tag):
    for t, _, v in elems:
        if t == tag:
            return v
    return None


def u32(v):
    return struct.unpack(">I", v)[0]


def catalog(path):
    data = open(path, "rb").read()
    outer = elements(data)
    version = u32(first(outer, 0x8010))
    flag = lambda t: "-" if first(outer, t) is None else str(first(outer, t)[0])
    kind = first(outer, 20)
    print(version, flag(18), flag(19), "-" if kind is None else u32(kind), flag(21))
    for tag, kind, value in outer:
        if tag != 0x8011:
            continue
        e = elements(value)
        name = first(e, 0x8031).decode("utf-16-le")
        le = lambda t: str(struct.unpack("<Q", first(e, t))[0])
        hx = lambda t: "-" if first(e, t) is None else (first(e, t).hex() or "=")
        print(first(e, 0x8030).hex(), hx(55), "1" if first(e, 0x8032) == b"\x01" else "0", le(0x8033),
              le(0x8034), le(0x8035), le(0x8036), name.encode("utf-8").hex(), hx(56), hx(64), hx(65))


def aes_ecb(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def cbc_stream_decrypt(key, iv, data):
    full = len(data) // 16 * 16
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    plain = d.update(data[:full]) + d.finalize() if full else b""
    tail = data[full:]
    if tail:
        last = data[full - 16:full] if full else iv
        pad = aes_ecb(key, last)
        plain += bytes(a ^ b for a, b in zip(tail, pad))
    return plain


def unit_iv(key, base, u):
    head = struct.unpack("<Q", base[:8])[0] ^ u
    return aes_ecb(key, struct.pack("<Q", head) + base[8:16])


def entry_iv(iv, ident):
    return bytes(a ^ b for a, b in zip(iv[:16], ident))


def unmask(key, iv, ident, masked):
    base = entry_iv(iv, ident)
    return cbc_stream_decrypt(key, base, masked).decode("utf-16-le")


def entry(key, iv, ident, level, path):
    stored = open(path, "rb").read()
    base = entry_iv(iv, ident)
    plain = b"".join(cbc_stream_decrypt(key, unit_iv(key, base, u), stored[u * UNIT:(u + 1) * UNIT])
                     for u in range((len(stored) + UNIT - 1) // UNIT))
    if level != 0 and plain:
        d = zlib.decompressobj()
        plain = d.decompress(plain)
        if not d.eof:
            fail("compressed data cut short")
    return plain


def checksum(ident, kind, data):
    h = HASHES[kind]
    digest = bytes(h().digest_size)
    for u in range((len(data) + UNIT - 1) // UNIT):
        part = h(struct.pack("<Q", u) + ident + data[u * UNIT:(u + 1) * UNIT]).digest()
        digest = bytes(a ^ b for a, b in zip(digest, part))
    return digest


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    x = bytes.fromhex
    if cmd == "catalog":
        catalog(args[0])
    elif cmd == "unmask":
        sys.stdout.buffer.write(unmask(x(args[0]), x(args[1]), x(args[2]), x(args[3])).encode("utf-8"))
    elif cmd == "entry":
        sys.stdout.buffer.write(entry(x(args[0]), x(args[1]), x(args[2]), int(args[3]), args[4]))
    elif cmd == "checksum":
        print(checksum(x(args[0]), int(args[1]), open(args[2], "rb").read()).hex())
    elif cmd == "mac":
        kind = int(args[1])
        print(hmac.new(x(args[0]), x(args[2]) + x(args[3]), HASHES[kind]).hexdigest())
    else:
        fail("unknown command " + cmd)


if __name__ == "__main__":
    main()
