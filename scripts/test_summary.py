#!/usr/bin/env python3
"""Summarises one suite's CTest JUnit report: how many tests passed, failed
and were skipped, and for the skipped ones the reason each test gave.

    test_summary.py SUITE REPORT.xml [SUMMARY_FILE]

Prints every skipped test with its reason, then one line for the suite, which
is also appended to SUMMARY_FILE when given (the test command's closing
summary). CTest itself lists skipped tests without their reason; GoogleTest
prints it in the test's output, between "file:line: Skipped" and
"[  SKIPPED ]".

Under the emulator a GoogleTest executable runs in parts, each one CTest
test named TARGET.partIofN (cmake/TestFramework.cmake) that leaves
GoogleTest's own report in gtest-reports/ beside the JUnit report: such a
part counts as the tests in its report, and as one failed test when it left
none (it crashed or timed out before writing it).
"""
import collections
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

SKIP_START = re.compile(r':\d+: Skipped$')
PLACE = re.compile(r':\d+$')
PART = re.compile(r'^(?P<target>.+)\.part\d+of\d+$')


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


def part_reason(message):
    """GoogleTest's report gives a skip as "file:line" and the reason."""
    lines = (message or '').splitlines()
    if lines and PLACE.search(lines[0]):
        lines = lines[1:]
    return ' '.join(line.strip() for line in lines if line.strip()) or 'no reason given'


def part_outcomes(report):
    """(name, outcome, reason) for every test in a part's GoogleTest report."""
    for case in ElementTree.parse(report).getroot().iter('testcase'):
        name = f"{case.get('classname')}.{case.get('name')}"
        skipped = case.find('skipped')
        if case.find('failure') is not None or case.find('error') is not None:
            yield name, 'failed', None
        elif skipped is not None or case.get('result') == 'skipped':
            yield name, 'skipped', part_reason(skipped.get('message') if skipped is not None else '')
        elif case.get('status', 'run') == 'run':
            yield name, 'passed', None


def outcomes(report):
    """(name, outcome, reason) for every test of the suite."""
    reports = os.path.join(os.path.dirname(os.path.abspath(report)), 'gtest-reports')
    for case in ElementTree.parse(report).getroot().iter('testcase'):
        name = case.get('name')
        failed = case.find('failure') is not None or case.find('error') is not None
        if PART.match(name or ''):
            part_report = os.path.join(reports, name + '.xml')
            if not os.path.exists(part_report):
                yield name, 'failed', None
                continue
            tests = list(part_outcomes(part_report))
            yield from tests
            if failed and all(outcome != 'failed' for _, outcome, _ in tests):
                yield name, 'failed', None  # no test in it failed: its process did
        elif case.find('skipped') is not None:
            yield name, 'skipped', skip_reason(case.findtext('system-out'))
        elif failed:
            yield name, 'failed', None
        else:
            yield name, 'passed', None


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    suite, report = sys.argv[1], sys.argv[2]
    counts = collections.Counter()
    reasons = collections.Counter()
    skipped = []
    for name, outcome, reason in outcomes(report):
        counts[outcome] += 1
        if outcome == 'skipped':
            skipped.append((name, reason))
            reasons[reason] += 1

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
