#!/usr/bin/python3
"""Writes fixtures.txt: stored forms of access records, built here from the
record layouts alone (element = big-endian u16 tag, u8 type, a zero byte,
big-endian u32 length, value) so the C++ encoders are checked against a
writer they share no code with. Run it from this folder."""
import hashlib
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


ID_C = bytes(range(0x40, 0x50))
T_CREATED = 0x01DA2B3C4D5E6F70
T_MODIFIED = T_CREATED + 10000000
UNRECORDED = 0x01C3CFFA32F20000
EXT = rec(el(194, RECORD, rec(el(192, GUID, ID_C), el(193, BLOB, b"ext"))))

# Password access, flags 0x45: bools for 0x01, 0x04 and 0x40 before the
# whole flags; the verifier goes before its salt.
fixtures["wrapping_password"] = rec(
    el(32881, STRING, "Alice"), el(32882, GUID, ID_A),
    el(32883, BOOL, 1), el(32897, BOOL, 1), el(32912, BOOL, 1), el(131, U32, 0x45),
    el(32884, BLOB, b"\x11" * 48), el(32885, U32, 12), el(32886, BLOB, b"\x22" * 8),
    el(32887, U32, 100000), el(32888, U32, 22), el(32889, BLOB, b"\x33" * 4),
    el(32890, BLOB, b"\x44" * 8), el(32891, U32, 200000), el(32892, U32, 102),
    el(132, BLOB, le64(T_CREATED)), el(133, BLOB, le64(T_MODIFIED)),
    el(145, GUID, ID_B), el(2, RECORD, EXT),
)
# Flags 0, unrecorded creation time and an equal modification time: no
# flag tags and no times.
fixtures["wrapping_password_plain"] = rec(
    el(32881, STRING, "B\u00f6b"), el(32882, GUID, ID_B),
    el(32884, BLOB, b"\x01"), el(32885, U32, 13), el(32886, BLOB, b"\x02"),
    el(32887, U32, 1000), el(32888, U32, 23), el(32889, BLOB, b"\x03"),
    el(32890, BLOB, b"\x04"), el(32891, U32, 2000), el(32892, U32, 272),
)
# Read side: no whole flags, only bools; the SOS-only bool is not read then.
fixtures["wrapping_password_old_flags"] = rec(
    el(32881, STRING, "Old"), el(32882, GUID, ID_A),
    el(32883, BOOL, 1), el(32912, BOOL, 1), el(32898, BOOL, 0),
    el(32884, BLOB, b"\x01"), el(32885, U32, 12), el(32886, BLOB, b"\x02"),
    el(32887, U32, 1000), el(32888, U32, 22), el(32889, BLOB, b"\x03"),
    el(32890, BLOB, b"\x04"), el(32891, U32, 2000), el(32892, U32, 102),
)

CERT = bytes.fromhex("3082") + b"\x05" * 30
# Certificate access with a key proof: 135, then 136 (value), then 137.
fixtures["wrapping_certificate"] = rec(
    el(32881, STRING, "Carol"), el(32882, GUID, ID_B),
    el(32883, BOOL, 1), el(32894, BOOL, 1), el(131, U32, 0x03),
    el(32884, BLOB, b"\x66" * 32), el(32892, U32, 3),
    el(135, U32, 160), el(136, BLOB, b"\x77" * 20), el(137, BLOB, b"\x88" * 16),
    el(32893, BLOB, CERT),
    el(132, BLOB, le64(T_CREATED)), el(145, GUID, ID_A),
)
# Read side: old verifier tags admitted, proof strings without a kind ignored.
fixtures["wrapping_certificate_old"] = rec(
    el(32881, STRING, "Dave"), el(32882, GUID, ID_C),
    el(32884, BLOB, b"\x66"), el(32892, U32, 1),
    el(32888, U32, 22), el(32889, BLOB, b"\x01\x02"),
    el(137, BLOB, b"\x88"), el(136, BLOB, b"\x77"),
    el(32893, BLOB, CERT),
)

# Indirect access, flags 0x83: no recovery or administrator bools, the
# whole flags and the 0x80 bool after the name.
fixtures["wrapping_indirect"] = rec(
    el(32881, STRING, "Team file"), el(32882, GUID, ID_C),
    el(131, U32, 0x83),
    el(32884, BLOB, b"\x99" * 32), el(32892, U32, 1), el(128, BLOB, b"\x30\x0a" + b"\x01" * 10),
    el(32895, STRING, "team.yaf"), el(134, BOOL, 1),
    el(132, BLOB, le64(T_CREATED)), el(133, BLOB, le64(T_MODIFIED)),
)


def indirect_named(name, flags=None, flag80=None, created=None):
    elements = [el(32881, STRING, "Team file"), el(32882, GUID, ID_C)]
    if flags is not None:
        elements.append(el(131, U32, flags))
    elements += [el(32884, BLOB, b"\x99"), el(32892, U32, 1), el(128, BLOB, b"\x30"),
                 el(32895, STRING, name)]
    if flag80 is not None:
        elements.append(el(134, BOOL, flag80))
    if created is not None:
        elements.append(el(132, BLOB, created))
    return rec(*elements)


fixtures["indirect_folder_name"] = indirect_named("shared/mandatory.yaf")
fixtures["indirect_backslash_name"] = indirect_named("C:\\files\\team.yaf")
fixtures["indirect_folder_only"] = indirect_named("shared/")
fixtures["indirect_folder_device"] = indirect_named("shared/CON")
fixtures["indirect_dot_dot"] = indirect_named("..")
fixtures["indirect_flag80_cleared"] = indirect_named("a.yaf", flags=0x80, flag80=0)
fixtures["indirect_short_time"] = indirect_named("a.yaf", created=b"\x00" * 7)

# Collection: certificate (oldest), password, indirect; grouped by kind on
# reading.
PWD_T2 = rec(
    el(32881, STRING, "p"), el(32882, GUID, ID_A),
    el(32884, BLOB, b"\x01"), el(32885, U32, 12), el(32886, BLOB, b"\x02"),
    el(32887, U32, 1000), el(32888, U32, 22), el(32889, BLOB, b"\x03"),
    el(32890, BLOB, b"\x04"), el(32891, U32, 2000), el(32892, U32, 102),
    el(132, BLOB, le64(2)),
)
CERT_T1 = rec(
    el(32881, STRING, "c"), el(32882, GUID, ID_B),
    el(32884, BLOB, b"\x05"), el(32892, U32, 1), el(32893, BLOB, CERT),
    el(132, BLOB, le64(1)),
)
IND_T3 = rec(
    el(32881, STRING, "i"), el(32882, GUID, ID_C),
    el(32884, BLOB, b"\x06"), el(32892, U32, 1), el(128, BLOB, b"\x30"),
    el(32895, STRING, "i.yaf"), el(132, BLOB, le64(3)),
)
fixtures["collection"] = rec(el(32866, RECORD, CERT_T1), el(32865, RECORD, PWD_T2), el(32867, RECORD, IND_T3))
# An empty password element is skipped.
fixtures["collection_empty_item"] = rec(el(32865, RECORD, b""), el(32867, RECORD, IND_T3))

# SOS list: id, data, then extra.
fixtures["sos"] = el(160, RECORD, rec(el(0x80A5, GUID, ID_A), el(0x80A7, BLOB, b"help-desk"),
                                      el(0x80A6, BLOB, b"extra")))
fixtures["sos_two_entries"] = fixtures["sos"] * 2
fixtures["sos_empty_data"] = el(160, RECORD, rec(el(0x80A5, GUID, ID_A), el(0x80A7, BLOB, b"")))

# User identity: texts in writing order (2, 3, 4, 5, 6, 7, 8, 9), the values
# sorted by code point, records sorted (kind 1 first), the empty marker last.
def identity(name=None, *, texts=(), values=(), records=()):
    elements = []
    if name is not None:
        elements.append(el(0x80F4, STRING, name))
    for tag, text in texts:
        elements.append(el(tag, STRING, text))
    for value in values:
        elements.append(el(0x00FC, STRING, value))
    for kind, pair in records:
        item = el(0x00F1, U32, kind)
        if pair is not None:
            item += el(0x00F2, RECORD, rec(el(0x00F1, STRING, pair[0]), el(0x00F2, STRING, pair[1])))
        elements.append(el(0x00F3, RECORD, item))
    elements.append(el(0x00FD, BOOL, 0 if elements else 1))
    return rec(*elements)


fixtures["identity_full"] = identity(
    "Alice Example",
    texts=[(0x80F5, "alice"), (0x00F9, "ACME"), (0x80F6, "alice@example.org"), (0x00FA, "Ms"),
           (0x00FB, "Engineering"), (0x80F7, "t8"), (0x00FE, "t9")],
    values=["Bob", "alice2", "v"],
    records=[(1, ("n", "v")), (2, None)])
fixtures["identity_empty"] = identity()
# Read side: values kept in stored order; a record of kind 3 is skipped.
fixtures["identity_unsorted"] = identity("Zed", values=["zz", "AA"], records=[(3, None), (1, ("nm", "val"))])

APPROVAL_CERT = bytes.fromhex("3082") + b"\x0c" * 40


def approval(name, cert=APPROVAL_CERT, time=T_CREATED, signers=((1, 2, b"sig1"), (3, 4, b"sig2")), version=1):
    elements = [el(0x8101, U32, version)]
    if time is not None:
        elements.append(el(0x8102, BLOB, le64(time)))
    elements += [el(0x8103, BLOB, cert), el(0x8104, RECORD, identity(name))]
    for first_value, second_value, data in signers:
        elements.append(el(0x8105, RECORD, rec(el(0x8106, U32, first_value), el(0x8107, U32, second_value),
                                               el(0x8108, BLOB, data))))
    return rec(*elements)


fixtures["approval"] = approval("Alice")
fixtures["approval_no_time"] = approval("Alice", time=None)
fixtures["approval_version_2"] = approval("Alice", version=2)
fixtures["approval_empty_certificate"] = approval("Alice", cert=b"")
fixtures["approval_empty_signer_data"] = approval("Alice", signers=((1, 2, b""),))
# The thumbprint text of the approval's certificate, as UTF-8 bytes.
fixtures["approval_thumbprint"] = " ".join("%02X" % b for b in hashlib.sha1(APPROVAL_CERT).digest()).encode()


def user_list(count, names, version=1):
    return rec(el(0x80F1, U32, version), el(0x80F2, U32, count),
               *[el(0x80F3, RECORD, identity(n)) for n in names])


# Key order ignores case.
fixtures["user_list"] = user_list(2, ["Alice", "bob"])
fixtures["user_list_short"] = user_list(3, ["Alice", "bob"])
fixtures["user_list_long"] = user_list(1, ["Alice", "bob", "carl"])
fixtures["user_list_version_2"] = user_list(1, ["Alice"], version=2)
fixtures["user_list_nameless"] = rec(el(0x80F1, U32, 1), el(0x80F2, U32, 1), el(0x80F3, RECORD, identity()))
fixtures["approved_list"] = rec(el(0x8110, U32, 1), el(0x8111, U32, 1), el(0x8112, RECORD, approval("Alice")))

# Extra records of accesses. Entry ids are the MD5 of the first text's
# UTF-32LE bytes.
def entry_id(text):
    return hashlib.md5(text.encode("utf-32-le")).digest()


def entry(text1, others=(), flag=0, stored_id=None):
    elements = [el(33012, GUID, stored_id if stored_id is not None else entry_id(text1)), el(33013, STRING, text1)]
    for tag, text in others:
        elements.append(el(tag, STRING, text))
    if flag:
        elements.append(el(251, BOOL, 1))
    return rec(*elements)


def entry_list(count, items, title=None):
    elements = [el(33009, U32, 1), el(33010, U32, count)] + [el(33011, RECORD, i) for i in items]
    if title is not None:
        elements.append(el(244, STRING, title))
    return rec(*elements)


fixtures["guid_text"] = rec(el(33009, U32, 1), el(33010, GUID, ID_B), el(33011, STRING, "note"))
fixtures["guid_text_plain"] = rec(el(33009, U32, 1), el(33010, GUID, ID_B))
fixtures["guid_text_version_2"] = rec(el(33009, U32, 2), el(33010, GUID, ID_B))
fixtures["entry_list"] = entry_list(2, [entry("first", [(33015, "three")], flag=1), entry("second")])
fixtures["entry_list_empty"] = entry_list(0, [])
fixtures["entry_list_stale_id"] = entry_list(1, [entry("first", stored_id=bytes(16))])
fixtures["entry_list_empty_text"] = entry_list(1, [entry("")])
fixtures["titled_list"] = entry_list(2, [entry("a", [(33014, "two-a"), (33016, "four-a")]),
                                         entry("b", [(33014, "two-b")])], title="Title")
fixtures["titled_list_empty_item"] = entry_list(2, [b"", entry("b", [(33016, "four-b")])])

with open("fixtures.txt", "w") as out:
    for name in sorted(fixtures):
        out.write("%s %s\n" % (name, fixtures[name].hex()))
