# Lists a container file as olefile reads it: its class id, each stream
# with its size, and for each property-set stream its format id, class id
# and properties (named through the set's dictionary) with type and length.
#   yfs_list.py FILE
import struct
import sys

import olefile


def guid(b):
    d1, d2, d3 = struct.unpack('<IHH', b[:8])
    return '%08X-%04X-%04X-%s-%s' % (d1, d2, d3, b[8:10].hex().upper(), b[10:16].hex().upper())


def properties(data):
    # Property set stream: header, one section; ids to offsets; the
    # dictionary (id 0) names the properties in UTF-16 (code page 1200).
    byte_order, fmt_version = struct.unpack('<HH', data[:4])
    assert byte_order == 0xFFFE, 'byte order mark'
    clsid = data[8:24]
    count = struct.unpack('<I', data[24:28])[0]
    assert count >= 1
    fmtid = data[28:44]
    base = struct.unpack('<I', data[44:48])[0]
    size, n = struct.unpack('<II', data[base:base + 8])
    offsets = {}
    for i in range(n):
        pid, off = struct.unpack('<II', data[base + 8 + 8 * i:base + 16 + 8 * i])
        offsets[pid] = off
    names = {}
    if 0 in offsets:
        at = base + offsets[0]
        entries = struct.unpack('<I', data[at:at + 4])[0]
        at += 4
        for _ in range(entries):
            pid, chars = struct.unpack('<II', data[at:at + 8])
            at += 8
            text = data[at:at + 2 * chars].decode('utf-16-le').rstrip('\0')
            at += 2 * chars
            at = (at + 3) & ~3
            names[pid] = text
    props = []
    for pid, off in sorted(offsets.items()):
        if pid in (0, 1):
            continue
        at = base + off
        vt = struct.unpack('<H', data[at:at + 2])[0]
        if vt in (65, 8):
            length = struct.unpack('<I', data[at + 4:at + 8])[0]
        elif vt == 66:
            length = -1  # a stream of the non-simple set
        else:
            length = 4
        props.append((names.get(pid, '#%d' % pid), vt, length))
    return guid(fmtid), guid(clsid), props


def main():
    ole = olefile.OleFileIO(sys.argv[1])
    print('root', ole.root.clsid)
    for entry in sorted(ole.listdir(streams=True, storages=True)):
        path = '/'.join(entry)
        kind = ole.get_type(entry)
        if kind == olefile.STGTY_STREAM:
            print('stream', repr(path), ole.get_size(entry))
            if entry[-1].startswith('\x05') or (len(entry) > 1 and entry[-2].startswith('\x05') and entry[-1] == 'CONTENTS'):
                fmtid, clsid, props = properties(ole.openstream(entry).read())
                print('  set', fmtid, clsid)
                for name, vt, length in props:
                    print('  property', name, vt, length)
        else:
            print('storage', repr(path))


main()
