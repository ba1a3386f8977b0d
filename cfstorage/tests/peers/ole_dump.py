#!/usr/bin/python3
"""Lists a compound file with python3-olefile and copies out every stream.

Usage: ole_dump.py FILE OUTDIR
Prints one line per element: "D<TAB>path" for a storage, "S<TAB>path<TAB>size<TAB>copy"
for a stream, whose bytes are written to OUTDIR/copy. Paths join names with '/'.
Exits non-zero when olefile reports a defect it would otherwise only log.
"""
import logging
import os
import sys

import olefile


class Strict(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.WARNING:
            sys.stderr.write("olefile: %s\n" % record.getMessage())
            sys.exit(3)


def main():
    path, outdir = sys.argv[1], sys.argv[2]
    olefile.enable_logging()
    logging.getLogger("olefile").addHandler(Strict())
    ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
    for i, parts in enumerate(ole.listdir(streams=True, storages=True)):
        name = "/".join(parts)
        if ole.get_type(parts) == olefile.STGTY_STORAGE:
            print("D\t%s" % name)
            continue
        data = ole.openstream(parts).read()
        copy = "s%d" % i
        with open(os.path.join(outdir, copy), "wb") as f:
            f.write(data)
        print("S\t%s\t%d\t%s" % (name, ole.get_size(parts), copy))
    ole.close()


if __name__ == "__main__":
    main()
