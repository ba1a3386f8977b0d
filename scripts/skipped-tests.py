#!/usr/bin/python3
"""Lists every test that a ctest run skipped, with the reason, from the
JUnit file of that run (ctest --output-junit): whole ctest entries that did
not run, and GoogleTest cases that called GTEST_SKIP (their message is in
the entry's output). One line per test:
    <ctest entry>: <test case>: <reason>
Reasons that many tests share (the outer half of a test that runs in the
sandbox) are printed once, with the tests that gave them.
    skipped-tests.py JUNIT_FILE
"""
import re
import sys
import xml.etree.ElementTree as ET

RUN = re.compile(r'^\[ RUN      \] (\S+)')
SKIPPED = re.compile(r'^\[  SKIPPED \] (\S+) \(')
SKIP_LINE = re.compile(r':\d+: Skipped$|^Skipped$')


def skips_in_output(text):
    """(test case, reason) for each GTEST_SKIP in one program's output."""
    found = []
    current = None
    reason = []
    in_reason = False
    for line in text.splitlines():
        m = RUN.match(line)
        if m:
            current, reason, in_reason = m.group(1), [], False
            continue
        m = SKIPPED.match(line)
        if m and m.group(1) == current:
            found.append((current, ' '.join(reason) or 'no reason given'))
            current = None
            continue
        if current is None:
            continue
        if SKIP_LINE.search(line):
            in_reason = True
            reason = []
        elif in_reason:
            if line.strip():
                reason.append(line.strip())
            else:
                in_reason = False
    return found


def main():
    root = ET.parse(sys.argv[1]).getroot()
    by_reason = {}
    for case in root.iter('testcase'):
        entry = case.get('name')
        out = case.findtext('system-out') or ''
        skipped = case.find('skipped')
        if case.get('status') == 'disabled':
            by_reason.setdefault('disabled', []).append(entry)
            continue
        if case.get('status') == 'notrun' and skipped is not None:
            # Not found or not run at all is a failure ctest counts itself.
            if skipped.get('message', '').startswith('SKIP_'):
                by_reason.setdefault('ctest ' + skipped.get('message'), []).append(entry)
            continue
        for test, reason in skips_in_output(out):
            by_reason.setdefault(reason, []).append(entry + ': ' + test)
    for reason in sorted(by_reason, key=lambda r: (len(by_reason[r]), r)):
        tests = by_reason[reason]
        if len(tests) <= 3:
            for t in tests:
                print(f'{t}: {reason}')
        else:
            print(f'{len(tests)} tests: {reason}: ' + ', '.join(tests))


if __name__ == '__main__':
    main()
