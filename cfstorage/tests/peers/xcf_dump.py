#!/usr/bin/python3
"""Reads a compound file of the extended variant with nothing but the standard
library: signature ending in E2, 4096-byte sectors, 576-byte directory entries,
four of them per directory sector. No other reader knows this variant, so this
one is written from the layout alone and shares no code with the engine.

Usage: xcf_dump.py FILE OUTDIR
Output as ole_dump.py: "D<TAB>path" per storage, "S<TAB>path<TAB>size<TAB>copy"
per stream, whose bytes go to OUTDIR/copy. Exits with status 3 on any defect.
"""
import os
import struct
import sys

SECTOR = 4096
ENTRY = 576
PER_SECTOR = SECTOR // 1024
END, FREE, FATSECT, DIFSECT = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD, 0xFFFFFFFC
NOSTREAM = 0xFFFFFFFF


def fail(msg):
    sys.stderr.write("xcf_dump: %s\n" % msg)
    sys.exit(3)


class File:
    def __init__(self, data):
        self.data = data
        if data[:8] != bytes.fromhex("D0CF11E0A1B11AE2"):
            fail("not an extended signature")
        minor, major, order, shift, mshift = struct.unpack_from("<HHHHH", data, 0x18)
        if (major, order, shift, mshift) != (4, 0xFFFE, 12, 6):
            fail("header layout %r" % ((major, order, shift, mshift),))
        (self.ndir, nfat, self.dir0, _, self.cutoff, self.minifat0, self.nminifat, difat0,
         ndifat) = struct.unpack_from("<9I", data, 0x28)
        if len(data) % SECTOR:
            fail("file length %d is not whole sectors" % len(data))
        fatsecs = list(struct.unpack_from("<109I", data, 0x4C))
        d = difat0
        for _ in range(ndifat):
            vals = struct.unpack("<1024I", self.sector(d))
            fatsecs += vals[:1023]
            d = vals[1023]
        fatsecs = [s for s in fatsecs if s != FREE]
        if len(fatsecs) != nfat:
            fail("FAT sector count %d, DIFAT names %d" % (nfat, len(fatsecs)))
        self.fat = []
        for s in fatsecs:
            self.fat += struct.unpack("<1024I", self.sector(s))
        for s in fatsecs:
            if self.fat[s] != FATSECT:
                fail("FAT sector %d not marked in the FAT" % s)

    def sector(self, n):
        off = (n + 1) * SECTOR
        if n > 0xFFFFFFF9 or off + SECTOR > len(self.data):
            fail("sector %d beyond the file" % n)
        return self.data[off:off + SECTOR]

    def chain(self, start, table=None):
        table = self.fat if table is None else table
        out, seen, s = [], set(), start
        while s != END:
            if s >= len(table) or s in seen:
                fail("bad chain from %d at %d" % (start, s))
            seen.add(s)
            out.append(s)
            s = table[s]
        return out


def read_entries(f):
    secs = f.chain(f.dir0)
    if f.ndir != len(secs):
        fail("header counts %d directory sectors, chain has %d" % (f.ndir, len(secs)))
    entries = []
    for s in secs:
        raw = f.sector(s)
        if any(raw[PER_SECTOR * ENTRY:]):
            fail("directory sector %d: bytes after the fourth entry" % s)
        for i in range(PER_SECTOR):
            entries.append(parse_entry(raw[i * ENTRY:(i + 1) * ENTRY], len(entries)))
    return entries


def parse_entry(e, index):
    namelen, kind, colour, left, right, child = struct.unpack_from("<HBBIII", e, 0x200)
    start, size = struct.unpack_from("<IQ", e, 0x234)
    if kind == 0:
        return None
    if kind not in (1, 2, 5) or colour not in (0, 1):
        fail("entry %d: type %d colour %d" % (index, kind, colour))
    if namelen < 2 or namelen > 512 or namelen % 2 or e[namelen - 2:namelen] != b"\0\0":
        fail("entry %d: name length %d" % (index, namelen))
    if any(e[namelen:512]):
        fail("entry %d: bytes left behind the name" % index)
    name = e[:namelen - 2].decode("utf-16-le", "surrogatepass")
    if "\0" in name:
        fail("entry %d: NUL inside the name" % index)
    return {"name": name, "type": kind, "left": left, "right": right, "child": child,
            "start": start, "size": size}


def main():
    path, outdir = sys.argv[1], sys.argv[2]
    with open(path, "rb") as fh:
        f = File(fh.read())
    entries = read_entries(f)
    root = entries[0]
    if root is None or root["type"] != 5 or root["name"] != "Root Entry":
        fail("entry 0 is not the root")
    ministream = b"".join(f.sector(s) for s in f.chain(root["start"]))[:root["size"]]
    minifat = []
    mf = f.chain(f.minifat0)
    if len(mf) != f.nminifat:
        fail("mini FAT count")
    for s in mf:
        minifat += struct.unpack("<1024I", f.sector(s))

    def content(e):
        if e["size"] <= f.cutoff:
            chain = f.chain(e["start"], minifat) if e["size"] else []
            data = b"".join(ministream[m * 64:(m + 1) * 64] for m in chain)
        else:
            data = b"".join(f.sector(s) for s in f.chain(e["start"]))
        if len(data) < e["size"]:
            fail("%s: chain shorter than its size" % e["name"])
        return data[:e["size"]]

    seen = set()
    copies = [0]

    def siblings(i, out):
        if i == NOSTREAM:
            return
        if i >= len(entries) or entries[i] is None or i in seen or i == 0:
            fail("tree link to entry %d" % i)
        seen.add(i)
        siblings(entries[i]["left"], out)
        out.append(entries[i])
        siblings(entries[i]["right"], out)

    def walk(e, prefix):
        kids = []
        siblings(e["child"], kids)
        for k in kids:
            p = prefix + k["name"]
            if k["type"] == 1:
                print("D\t%s" % p)
                walk(k, p + "/")
            else:
                data = content(k)
                name = "s%d" % copies[0]
                copies[0] += 1
                with open(os.path.join(outdir, name), "wb") as out:
                    out.write(data)
                print("S\t%s\t%d\t%s" % (p, len(data), name))

    walk(root, "")


if __name__ == "__main__":
    sys.setrecursionlimit(100000)
    main()
