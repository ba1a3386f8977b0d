#!/usr/bin/python3
"""Lists the entries of a container file as olefile and the catalogue layout
see them: finds the control property set, takes its "_catalog" blob (and the
continuation parts), reads the entries with yfs_read.py's record reader and
checks each file entry's stream in the compound file. Shares no code with
the container library.

Usage: vyr_tree.py FILE
  One line per entry, sorted: "D path" for a folder, "F path size" for a
  file whose stream exists, "F path size MISSING" for one whose stream does
  not; then "orphans N", the streams named like entry streams that no file
  entry names.
"""
import importlib.util
import os
import struct
import sys

import olefile

spec = importlib.util.spec_from_file_location(
    "yfs_read", os.path.join(os.path.dirname(os.path.abspath(__file__)), "yfs_read.py"))
yfs_read = importlib.util.module_from_spec(spec)
spec.loader.exec_module(yfs_read)

CONTROL_FMTID = bytes.fromhex("FF000000" "0488" "A84C" "8868" "7E3B9A0C41D5")
CATALOG_PART_BASE = 1365


def fail(msg):
    sys.stderr.write("vyr_tree: %s\n" % msg)
    sys.exit(3)


def property_set(data):
    """(format id, {name or id: (type, value bytes)}) of one section."""
    byte_order = struct.unpack_from("<H", data, 0)[0]
    if byte_order != 0xFFFE:
        fail("byte order mark")
    fmtid = data[28:44]
    base = struct.unpack_from("<I", data, 44)[0]
    _, n = struct.unpack_from("<II", data, base)
    offsets = dict(struct.unpack_from("<II", data, base + 8 + 8 * i) for i in range(n))
    names = {}
    if 0 in offsets:
        at = base + offsets[0]
        count = struct.unpack_from("<I", data, at)[0]
        at += 4
        for _ in range(count):
            pid, chars = struct.unpack_from("<II", data, at)
            at += 8
            names[pid] = data[at:at + 2 * chars].decode("utf-16-le").rstrip("\0")
            at = (at + 2 * chars + 3) & ~3
    values = {}
    for pid, off in offsets.items():
        if pid in (0, 1):
            continue
        at = base + off
        vt = struct.unpack_from("<H", data, at)[0]
        if vt == 65:
            length = struct.unpack_from("<I", data, at + 4)[0]
            value = data[at + 8:at + 8 + length]
        else:
            value = None
        values[names.get(pid, pid)] = (vt, value)
    return fmtid, values


def main():
    ole = olefile.OleFileIO(sys.argv[1])
    control = None
    streams = set()
    for entry in ole.listdir(streams=True, storages=False):
        if len(entry) != 1:
            continue
        if entry[0].startswith("\x05"):
            fmtid, values = property_set(ole.openstream(entry).read())
            if fmtid == CONTROL_FMTID:
                control = values
        else:
            streams.add(entry[0].upper())
    if control is None or "_catalog" not in control:
        fail("no control set with a catalogue")
    record = control["_catalog"][1]
    part = 1
    while CATALOG_PART_BASE + part in control:
        record += control[CATALOG_PART_BASE + part][1]
        part += 1
    entries = {}
    for tag, _, value in yfs_read.elements(record):
        if tag != 0x8011:
            continue
        e = yfs_read.elements(value)
        ident = yfs_read.first(e, 0x8030)
        parent = yfs_read.first(e, 55)
        entries[ident] = {
            "name": yfs_read.first(e, 0x8031).decode("utf-16-le"),
            "parent": parent if parent is not None else bytes(16),
            "folder": yfs_read.first(e, 0x8032) == b"\x01",
            "size": struct.unpack("<Q", yfs_read.first(e, 0x8033))[0],
        }

    def path(ident, depth=0):
        if depth > len(entries):
            fail("parent loop")
        e = entries[ident]
        if e["parent"] == bytes(16) or e["parent"] not in entries:
            return e["name"]
        return path(e["parent"], depth + 1) + "/" + e["name"]

    lines = []
    named = set()
    for ident, e in entries.items():
        if e["folder"]:
            lines.append("D " + path(ident))
            continue
        # The stream is named by the id's GUID fields as numbers.
        d1, d2, d3 = struct.unpack("<IHH", ident[:8])
        stream = "%08X%04X%04X%s" % (d1, d2, d3, ident[8:15].hex().upper())
        named.add(stream)
        lines.append("F %s %d%s" % (path(ident), e["size"], "" if stream in streams else " MISSING"))
    for line in sorted(lines):
        print(line)
    entry_like = {s for s in streams if len(s) == 30 and all(c in "0123456789ABCDEF" for c in s)}
    print("orphans", len(entry_like - named))


main()
