#!/usr/bin/python3
"""Reads and builds control-file images with python3 alone (plus
python3-cryptography for AES), from the image layout: a 34-byte head (magic,
version byte, a zero byte, the body IV), the body enciphered with AES-128 in
CBC-stream mode under the record-protection key (CBC over the full blocks, a
final partial block XORed with the encryption of the last ciphertext block or
of the IV) and a 36-byte tail (big-endian offset of the tail, the magic, the
maker text with its NUL). Shares no code with the container library.

Usage:
  ctlfile.py read KEY IMAGEFILE
      Line 1: "version OFFSET BODYHEX"; then one line per element of the
      body record: "tag type valuehex"; elements of the nested records 0x8011,
      0x801C and 29 follow their parent as "  tag type valuehex".
  ctlfile.py build KEY VERSION IVHEX BODYHEX
      The image in hex.
KEY and IVHEX are hex. Exits with status 3 on a malformed image.
"""
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MAGIC = bytes.fromhex("0765921a2a0774534752073361719300")
MARKER = b"Quillemarde (R)\0"
HEAD = 34
TAIL = 36


def fail(why):
    sys.stderr.write(why + "\n")
    sys.exit(3)


def ecb(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def cbc_stream(key, iv, data, encrypt):
    full = len(data) // 16 * 16
    out = b""
    if full:
        c = Cipher(algorithms.AES(key), modes.CBC(iv))
        op = c.encryptor() if encrypt else c.decryptor()
        out = op.update(data[:full]) + op.finalize()
    rest = data[full:]
    if rest:
        last = (out[-16:] if encrypt else data[full - 16:full]) if full else iv
        pad = ecb(key, last)
        out += bytes(a ^ b for a, b in zip(rest, pad))
    return out


def elements(record):
    pos = 0
    while pos < len(record):
        if pos + 8 > len(record):
            fail("cut element head")
        tag, typ, zero, n = struct.unpack(">HBBI", record[pos:pos + 8])
        if pos + 8 + n > len(record):
            fail("cut element value")
        yield tag, typ, record[pos + 8:pos + 8 + n]
        pos += 8 + n


def read(key, image):
    if len(image) <= TAIL:
        fail("short")
    tail = image[-TAIL:]
    (offset,) = struct.unpack(">I", tail[:4])
    if tail[4:20] != MAGIC or tail[20:] != MARKER:
        fail("tail")
    if offset + TAIL != len(image) or offset < HEAD or image[:16] != MAGIC:
        fail("head or length")
    body = cbc_stream(key, image[18:34], image[HEAD:offset], False)
    print(image[16], offset, body.hex())
    for tag, typ, value in elements(body):
        print("%x %d %s" % (tag, typ, value.hex()))
        if tag in (0x8011, 0x801C, 29):
            for t2, ty2, v2 in elements(value):
                print("  %x %d %s" % (t2, ty2, v2.hex()))


def build(key, version, iv, body):
    head = MAGIC + bytes([version, 0]) + iv
    offset = HEAD + len(body)
    return head + cbc_stream(key, iv, body, True) + struct.pack(">I", offset) + MAGIC + MARKER


def main():
    if sys.argv[1] == "read":
        with open(sys.argv[3], "rb") as f:
            read(bytes.fromhex(sys.argv[2]), f.read())
    elif sys.argv[1] == "build":
        key = bytes.fromhex(sys.argv[2])
        print(build(key, int(sys.argv[3]), bytes.fromhex(sys.argv[4]), bytes.fromhex(sys.argv[5])).hex())
    else:
        fail("usage")


main()
