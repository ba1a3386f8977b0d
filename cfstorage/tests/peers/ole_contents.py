#!/usr/bin/python3
"""Reads each compound file with python3-olefile, as strictly as ole_check.py,
and prints what it holds.

Usage: ole_contents.py FILE...
Prints for each file "F<TAB>FILE<TAB>ok", or "F<TAB>FILE<TAB>" and the defect
olefile reported; then one line "S<TAB>path<TAB>hex" for each stream it
reads (paths join names with '/', hex is the stream's bytes).
"""
import logging
import sys

import olefile


class Defect(Exception):
    pass


class Strict(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.WARNING:
            raise Defect(record.getMessage())


def contents(path):
    ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
    try:
        out = []
        for parts in ole.listdir(streams=True, storages=False):
            out.append(("/".join(parts), ole.openstream(parts).read()))
        return out
    finally:
        ole.close()


def main():
    olefile.enable_logging()
    logging.getLogger("olefile").addHandler(Strict())
    for path in sys.argv[1:]:
        try:
            streams = contents(path)
        except Exception as e:  # every defect counts, whatever olefile raises
            print("F\t%s\t%s" % (path, e))
            continue
        print("F\t%s\tok" % path)
        for name, data in streams:
            print("S\t%s\t%s" % (name, data.hex()))


if __name__ == "__main__":
    main()
