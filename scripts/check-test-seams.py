#!/usr/bin/python3
"""Fails when a step that only test programs may take is in what ships.

Usage: check-test-seams.py ROOT NM LIBRARY [LIBRARY ...]

The functions that the test-seam headers (ROOT/*/tests/seams/*.h) declare
must be defined in no product library, and no public header (ROOT/*/include)
may declare a function for tests.
"""
import os
import re
import subprocess
import sys

DECLARED = re.compile(r'^[A-Za-z_][\w\s\*:<>,]*?\b(\w+)\s*\(', re.M)
FOR_TESTS = re.compile(r'\b(\w+ForTests)\s*\(')


def seam_names(root):
    names = set()
    for lib in sorted(os.listdir(root)):
        folder = os.path.join(root, lib, 'tests', 'seams')
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            if name.endswith('.h'):
                with open(os.path.join(folder, name), encoding='utf-8') as f:
                    text = re.sub(r'//.*', '', f.read())
                names.update(m.group(1) for m in DECLARED.finditer(text))
    return names


def public_declarations(root):
    found = []
    for lib in sorted(os.listdir(root)):
        base = os.path.join(root, lib, 'include')
        for folder, _, files in os.walk(base):
            for name in files:
                path = os.path.join(folder, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    for number, line in enumerate(f, 1):
                        m = FOR_TESTS.search(line)
                        if m and not line.lstrip().startswith('//'):
                            found.append(f'{os.path.relpath(path, root)}:{number}: '
                                         f'{m.group(1)} is declared for every caller')
    return found


def defined_in(nm, library):
    out = subprocess.run([nm, '--defined-only', '-C', library], check=True,
                         capture_output=True, text=True).stdout
    return out.splitlines()


def main():
    root, nm, libraries = sys.argv[1], sys.argv[2], sys.argv[3:]
    problems = public_declarations(root)
    names = seam_names(root)
    if not names:
        problems.append('no test-seam header declares anything: nothing to hold the libraries to')
    for library in libraries:
        for line in defined_in(nm, library):
            parts = line.split(' ', 2)
            if len(parts) == 3 and parts[1] in 'TtWDdBb':
                symbol = parts[2].split('(')[0].split('::')[-1]
                if symbol in names:
                    problems.append(f'{os.path.basename(library)} defines {symbol}, a step for tests only')
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
