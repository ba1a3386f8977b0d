#!/usr/bin/python3
"""Opens each compound file with python3-olefile, as strictly as ole_dump.py,
and reads every stream.

Usage: ole_check.py FILE...
Prints one line per file: "FILE<TAB>ok", or "FILE<TAB>" and the defect olefile
reported (an error, or a warning it would otherwise only log).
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


def check(path):
    ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
    try:
        for parts in ole.listdir(streams=True, storages=True):
            if ole.get_type(parts) != olefile.STGTY_STORAGE:
                ole.openstream(parts).read()
    finally:
        ole.close()


def main():
    olefile.enable_logging()
    logging.getLogger("olefile").addHandler(Strict())
    for path in sys.argv[1:]:
        try:
            check(path)
            print("%s\tok" % path)
        except Exception as e:  # every defect counts, whatever olefile raises
            print("%s\t%s" % (path, e))


if __name__ == "__main__":
    main()
