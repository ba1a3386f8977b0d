#!/usr/bin/python3
"""Recomputes the seal of a whole compound file sealed in direct mode.

Usage: cfseal_check.py FILE STREAM KEYHEX
Finds STREAM's data in the file through olefile, reads the seal area
(u32 1, u32 length, record), digests every block of the file with the seal
area read as 0xA5 bytes, and prints "match" when HMAC(KEY, digests || seal
time) equals the record's seal value, else "differs". Exits 3 on a malformed
file or record.
"""
import hashlib
import hmac
import struct
import sys

import olefile


def fail(msg):
    sys.stderr.write("cfseal_check: %s\n" % msg)
    sys.exit(3)


def elements(b):
    out, at = {}, 0
    while at < len(b):
        tag, kind, zero, n = struct.unpack_from(">HBBI", b, at)
        out[tag] = b[at + 8:at + 8 + n]
        at += 8 + n
    return out


def main():
    path, stream, key = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
    ole = olefile.OleFileIO(path)
    entry = ole.direntries[ole._find([stream])]
    offset = (entry.isectStart + 1) * ole.sectorsize
    data = open(path, "rb").read()
    version, length = struct.unpack_from("<II", data, offset)
    if version != 1:
        fail("seal area version %d" % version)
    record = elements(data[offset + 8:offset + 8 + length])
    settings = elements(record[0x8012])
    block = struct.unpack(">I", settings[0x8022])[0]
    value = elements(elements(record[0x8013])[0x8012])[0x8030]
    kind = {20: hashlib.sha1, 32: hashlib.sha256, 64: hashlib.sha512}[len(value)]
    masked = bytearray(data)
    masked[offset:offset + 8 + length] = b"\xa5" * (8 + length)
    digests = b"".join(hashlib.sha256(bytes(masked[i:i + block])).digest() if len(value) == 32 else
                       hashlib.sha512(bytes(masked[i:i + block])).digest()
                       for i in range(0, len(masked), block))
    mac = hmac.new(key, digests + record[0x8011], kind).digest()
    print("match" if mac == value else "differs")


if __name__ == "__main__":
    main()
