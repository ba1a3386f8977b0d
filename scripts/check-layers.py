#!/usr/bin/python3
"""Fails when a library includes a header of a library above it.

Usage: check-layers.py ROOT LIB [LIB ...]   (libraries lowest first)

Each library is the folder ROOT/LIB. Its own sources (tests/ excluded: a test
may use a higher library as an oracle) may include "<lib>/..." only for a lib
at or below its own place in the list.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([A-Za-z0-9_]+)/')
SOURCE_SUFFIXES = ('.c', '.cc', '.cpp', '.h', '.hpp', '.inc')


def violations(root, order):
    rank = {name: i for i, name in enumerate(order)}
    found = []
    for lib in order:
        base = os.path.join(root, lib)
        for folder, dirs, files in os.walk(base):
            rel = os.path.relpath(folder, base)
            if rel.split(os.sep)[0] == 'tests':
                dirs[:] = []
                continue
            for name in files:
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(1) in rank and rank[m.group(1)] > rank[lib]:
                            found.append(f'{os.path.relpath(path, root)}:{number}: '
                                         f'{lib} includes {m.group(1)}, which lies above it')
    return found


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    found = violations(argv[1], argv[2:])
    for line in found:
        print(line, file=sys.stderr)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
