#!/usr/bin/python3
"""Opens each compound file with python3-olefile, as strictly as ole_dump.py,
and reads every stream.

Usage: ole_check.py [--contents] FILE...
Prints one line per file: "F<TAB>FILE<TAB>ok", or "F<TAB>FILE<TAB>" and the
defect olefile reported (an error, or a warning it would otherwise only log).
With --contents, each file's line is followed by "S<TAB>path<TAB>hex" for
every stream (paths join names with '/', hex is the stream's bytes).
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


def read(path):
    ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
    try:
        streams = []
        for parts in ole.listdir(streams=True, storages=True):
            if ole.get_type(parts) != olefile.STGTY_STORAGE:
                streams.append(("/".join(parts), ole.openstream(parts).read()))
        return streams
    finally:
        ole.close()


def main():
    olefile.enable_logging()
    logging.getLogger("olefile").addHandler(Strict())
    files = sys.argv[1:]
    contents = files[:1] == ["--contents"]
    for path in files[1:] if contents else files:
        try:
            streams = read(path)
        except Exception as e:  # every defect counts, whatever olefile raises
            print("F\t%s\t%s" % (path, e))
            continue
        print("F\t%s\tok" % path)
        for name, data in streams if contents else []:
            print("S\t%s\t%s" % (name, data.hex()))


if __name__ == "__main__":
    main()
