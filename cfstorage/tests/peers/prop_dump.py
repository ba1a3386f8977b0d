#!/usr/bin/python3
"""Reads one property set with python3-olefile's getproperties.

Usage: prop_dump.py FILE STREAM
Prints one line per property: "id<TAB>kind<TAB>value", kind "int", "bytes"
(value in hex) or "str" (value as UTF-8 in hex).
"""
import sys

import olefile


def main():
    path, stream = sys.argv[1], sys.argv[2]
    ole = olefile.OleFileIO(path)
    props = ole.getproperties(stream.split("/"), no_conversion=[])
    for pid in sorted(props):
        v = props[pid]
        if isinstance(v, bool) or isinstance(v, int):
            print("%d\tint\t%d" % (pid, v))
        elif isinstance(v, bytes):
            print("%d\tbytes\t%s" % (pid, v.hex()))
        else:
            print("%d\tstr\t%s" % (pid, str(v).encode("utf-8").hex()))


if __name__ == "__main__":
    main()
