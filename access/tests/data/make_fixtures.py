#!/usr/bin/env python3
"""Writes fixtures.txt: stored forms of access records, built here from the
record layouts alone (element = big-endian u16 tag, u8 type, a zero byte,
big-endian u32 length, value) so the C++ encoders are checked against a
writer they share no code with. Run it from this folder."""
import struct

BOOL, U32, GUID, STRING, BLOB, RECORD = 1, 2, 3, 4, 5, 6


def el(tag, typ, value):
    if typ == BOOL:
        value = bytes([1 if value else 0])
    elif typ == U32:
        value = struct.pack(">I", value)
    elif typ == STRING:
        value = value.encode("utf-16-le")
    return struct.pack(">HBBI", tag, typ, 0, len(value)) + value


def rec(*elements):
    return b"".join(elements)


def le64(v):
    return struct.pack("<Q", v)


ID_A = bytes(range(0x10, 0x20))
ID_B = bytes(range(0xF0, 0x100))
fixtures = {}

# Extension map: items in id order; an entry with an empty value is left out.
fixtures["extension_map"] = rec(
    el(194, RECORD, rec(el(192, GUID, ID_A), el(193, BLOB, b"\x01\x02\x03"))),
    el(194, RECORD, rec(el(192, GUID, ID_B), el(193, BLOB, b"value-b"))),
)

with open("fixtures.txt", "w") as out:
    for name in sorted(fixtures):
        out.write("%s %s\n" % (name, fixtures[name].hex()))
