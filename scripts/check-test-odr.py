#!/usr/bin/python3
"""Checks the objects of one shared test program for names that two source
files define apart: every test file of a library is linked into one program,
so a helper class or inline function that two files both define outside an
anonymous namespace would silently become one (the linker keeps either
copy). Reads the symbols and their source lines (debug information) with nm;
a name defined at two different places is reported and fails the check. So
is a C function defined by a test file: it would stand in for a hook of the
libraries or the sanitizers (a weak symbol) in every file of the program, and
such a file needs a program of its own (cmake/Subsystem.cmake gives one to
each file that says extern "C").
Usage: check-test-odr.py SOURCE_DIR OBJECT..."""
import collections
import functools
import os
import subprocess
import sys


def main(source_dir, objects):
    # Objects may come from a compiler cache shared by several checkouts:
    # a place is named by its path inside the source tree.
    @functools.lru_cache(maxsize=None)
    def in_tree(path):
        parts = os.path.normpath(path).split(os.sep)
        for i in range(len(parts)):
            rel = os.path.join(*parts[i:])
            if os.path.exists(os.path.join(source_dir, rel)):
                return rel
        return path

    places = collections.defaultdict(lambda: collections.defaultdict(set))  # symbol -> object -> places
    hooks = []
    out = subprocess.run(["nm", "-l", "--defined-only", *objects], check=True, capture_output=True, text=True).stdout
    obj = objects[0]
    for line in out.splitlines():
        if line.endswith(":") and line[:-1] in objects:
            obj = line[:-1]  # nm heads each object's symbols with its name
            continue
        parts = line.split(" ", 2)
        if len(parts) != 3 or parts[1] not in ("T", "W", "V", "D", "B", "R", "u"):
            continue
        name, tab, place = parts[2].partition("\t")
        if parts[1] in ("T", "W") and not name.startswith(("_Z", "DW.ref.", "__clang_", "__asan", "___asan",
                                                           "__odr_asan", "__sancov", "asan.", ".")):
            hooks.append(f"{os.path.basename(obj)} defines the C function {name}")
        if not tab:
            continue  # no source line known
        file, _, number = place.rpartition(":")
        places[name][obj].add(in_tree(file) + ":" + number)
    bad = []
    for name, by_object in places.items():
        seen = list(by_object.values())
        everywhere = set().union(*seen)
        if any(os.path.isabs(place) for place in everywhere):
            continue  # installed headers: not ours, and the compiler's own lines for them vary
        if len(seen) > 1 and any(not (seen[0] & other) for other in seen[1:]):
            bad.append((name, sorted(set().union(*seen))))
    if bad:
        names = subprocess.run(["c++filt"], input="\n".join(n for n, _ in bad), check=True,
                               capture_output=True, text=True).stdout.splitlines()
        for shown, (_, where) in sorted(zip(names, bad)):
            print(f"{shown} is defined apart in {', '.join(where)}: "
                  "put one of them in an anonymous namespace or rename it")
    for hook in hooks:
        print(f"{hook}: it would stand in for it in every file of the program")
    if bad or hooks:
        return 1
    print(f"{len(objects)} objects, no name defined apart")
    return 0


if __name__ == "__main__":
    # ctest hands a generated list of objects over as one ;-separated word.
    sys.exit(main(sys.argv[1], [o for arg in sys.argv[2:] for o in arg.split(";") if o]))
