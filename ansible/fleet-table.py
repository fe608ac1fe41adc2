#!/usr/bin/env python3
"""Prints the fleet's table from the reports that the controller holds after a
run of update-firmware.yml (also one that stopped): one line per host whose run
began, with what its flasher reported.

    python3 fleet-table.py [REPORT_DIR]       (default: firmware-reports beside this file)

REPORT_DIR holds rollout.info, every host of the run; <host>.json, the
flasher's report fetched from the host; <host>.started, written when the
host's run began; <host>.failed, why a host failed (with the last lines of
its flasher's standard error); and <host>.backup, the description of the
backup that an update took, where the role keeps it on the host (the "backup
file" column; the report names the flasher's own file, pending.bin, before the
role keeps it under the run's name). A host with the mark but no report lost its
connection or failed before its flasher ended ("no report"); a host of the run
without the mark was never reached: the rollout stopped before its batch.

Exit status: 0 when every board's flasher succeeded (a check's "differs"
included), 1 when a host failed, left no report or was not reached, 2 when
REPORT_DIR cannot be read.
"""
import json
import re
import sys
from pathlib import Path

COLUMNS = ("host", "result", "status", "step", "seconds", "backup file", "reason")
NOT_REACHED = "not reached: the rollout stopped"
# What the flasher reports for a run that did its job, with its status; any
# other pair is a failure, and so is a missing or unreadable report.
SUCCEEDED = {("updated", 0), ("unchanged", 0), ("identical", 0), ("differs", -11), ("read", 0),
             ("info", 0)}


def natural_key(name):
    """board-2 before board-10."""
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", name)]


def shown(value):
    return "-" if value is None else str(value)


def reason_of(report_dir, host):
    """Why the host failed, on one line, as the role kept it; "-" when it did not."""
    try:
        return " ".join((report_dir / f"{host}.failed").read_text().split()) or "-"
    except OSError:
        return "-"


def row_of(report_dir, host, run_hosts):
    """The table's row for one host, and whether its run succeeded."""
    report_path = report_dir / f"{host}.json"
    reason = reason_of(report_dir, host)
    if not report_path.exists():
        began = (report_dir / f"{host}.started").exists() or reason != "-"
        result = "no report" if began or host not in run_hosts else NOT_REACHED
        return (host, result, "-", "-", "-", "-", reason), False
    try:
        report = json.loads(report_path.read_text())
        result = report["result"]
        status = report["status"]
    except (OSError, ValueError, KeyError, TypeError) as error:
        print(f"fleet-table: {report_path}: {error!r}", file=sys.stderr)
        return (host, "unreadable report", "-", "-", "-", "-", reason), False
    seconds = report.get("seconds")
    backup = report.get("backup")
    try:
        backup = json.loads((report_dir / f"{host}.backup").read_text())["backup"]
    except FileNotFoundError:
        pass
    except (OSError, ValueError, KeyError, TypeError) as error:
        print(f"fleet-table: {report_dir / f'{host}.backup'}: {error!r}", file=sys.stderr)
    return (
        host,
        shown(result),
        shown(status),
        shown(report.get("step")),
        "-" if seconds is None else f"{seconds:.1f}",
        shown(backup),
        reason,
    ), (result, status) in SUCCEEDED and reason == "-"


def run_hosts_of(report_dir):
    """Every host of the run, from rollout.info; none when it is missing or unreadable."""
    path = report_dir / "rollout.info"
    if not path.exists():
        return []
    try:
        hosts = json.loads(path.read_text())["hosts"]
        return [str(host) for host in hosts]
    except (OSError, ValueError, KeyError, TypeError) as error:
        print(f"fleet-table: {path}: {error!r}", file=sys.stderr)
        return []


def table(report_dir):
    """The table's lines and whether every host succeeded."""
    run_hosts = run_hosts_of(report_dir)
    hosts = {path.stem for pattern in ("*.json", "*.started", "*.failed")
             for path in report_dir.glob(pattern)} | set(run_hosts)
    rows, all_succeeded = [], True
    for host in sorted(hosts, key=natural_key):
        row, succeeded = row_of(report_dir, host, run_hosts)
        rows.append(row)
        all_succeeded = all_succeeded and succeeded
    widths = [max(len(cells[i]) for cells in [COLUMNS, *rows]) for i in range(len(COLUMNS))]
    lines = ["  ".join(cell.ljust(width) for cell, width in zip(cells, widths)).rstrip()
             for cells in [COLUMNS, *rows]]
    counts = {}
    for row in rows:
        counts[row[1]] = counts.get(row[1], 0) + 1
    summary = ", ".join(f"{count} {result}" for result, count in sorted(counts.items()))
    lines.append(f"{len(rows)} hosts" + (f": {summary}" if summary else ""))
    return lines, all_succeeded


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(argv) > 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    report_dir = Path(argv[1]) if len(argv) == 2 else Path(__file__).parent / "firmware-reports"
    if not report_dir.is_dir():
        print(f"fleet-table: {report_dir} is not a directory of reports", file=sys.stderr)
        return 2
    lines, all_succeeded = table(report_dir)
    print("\n".join(lines))
    return 0 if all_succeeded else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
