#!/usr/bin/env python3
"""Summarises one suite's CTest JUnit report: how many tests passed, failed
and were skipped, and for the skipped ones the reason each test gave.

    test_summary.py SUITE REPORT.xml [SUMMARY_FILE]

Prints every skipped test with its reason, then one line for the suite, which
is also appended to SUMMARY_FILE when given (the test command's closing
summary). CTest itself lists skipped tests without their reason; GoogleTest
prints it in the test's output, between "file:line: Skipped" and
"[  SKIPPED ]".
"""
import collections
import re
import sys
import xml.etree.ElementTree as ElementTree

SKIP_START = re.compile(r':\d+: Skipped$')


def skip_reason(output):
    lines = (output or '').splitlines()
    for index, line in enumerate(lines):
        if SKIP_START.search(line):
            reason = []
            for following in lines[index + 1:]:
                if following.startswith('[  SKIPPED ]'):
                    break
                reason.append(following.strip())
            return ' '.join(part for part in reason if part) or 'no reason given'
    return 'no reason given'


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    suite, report = sys.argv[1], sys.argv[2]
    cases = ElementTree.parse(report).getroot().iter('testcase')
    counts = collections.Counter()
    reasons = collections.Counter()
    skipped = []
    for case in cases:
        if case.find('skipped') is not None:
            reason = skip_reason(case.findtext('system-out'))
            skipped.append((case.get('name'), reason))
            reasons[reason] += 1
            counts['skipped'] += 1
        elif case.find('failure') is not None or case.find('error') is not None:
            counts['failed'] += 1
        else:
            counts['passed'] += 1

    if skipped:
        print(f'== {suite}: skipped tests and why')
        for name, reason in skipped:
            print(f'   {name}: {reason}')
    line = f"{suite}: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped"
    if reasons:
        line += '; skipped: ' + '; '.join(f'{count} x "{reason}"'
                                           for reason, count in reasons.most_common())
    print(f'== {line}')
    if len(sys.argv) == 4:
        with open(sys.argv[3], 'a', encoding='utf-8') as summary:
            summary.write(line + '\n')


if __name__ == '__main__':
    main()
