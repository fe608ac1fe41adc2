"""The fleet table command on report directories written by hand, in the
flasher's report format: what it prints and its exit status."""
import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TABLE = Path(__file__).resolve().parent.parent / "fleet-table.py"


def report(result, status, step=None, backup=None, seconds=1.0, **more):
    return {"result": result, "status": status, "step": step, "step_description": None,
            "firmware_answers": status == 0, "mode": "if-different", "device": "/dev/i2c-1",
            "address": 0x15, "image": "/var/lib/brimvex/firmware/image.bin", "image_size": 20780,
            "backup": backup, "seconds": seconds, "flasher_version": "0.2.0", **more}


class FleetTable(unittest.TestCase):
    def setUp(self):
        self.directory = Path(tempfile.mkdtemp(prefix="fleet-table."))

    def tearDown(self):
        for path in self.directory.iterdir():
            path.unlink()
        self.directory.rmdir()

    def write(self, host, content=None, started=True, failed=None):
        if started:
            (self.directory / f"{host}.started").write_text(host + "\n")
        if failed is not None:
            (self.directory / f"{host}.failed").write_text(failed + "\n")
        if content is not None:
            text = content if isinstance(content, str) else json.dumps(content)
            (self.directory / f"{host}.json").write_text(text)

    def run_table(self, *arguments):
        completed = subprocess.run([sys.executable, TABLE, *arguments], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        return completed.returncode, completed.stdout, completed.stderr

    def test_a_stopped_rollout(self):
        # What a rollout of board-1 to board-12 leaves that stopped at board-10:
        # two boards done before it, board-10 failed erasing (the role kept
        # why, with the flasher's standard error), board-3 lost its connection,
        # a report cut short on board-4, board-5's service would not stop (no
        # report, but a reason), board-11 and board-12 never reached.
        (self.directory / "rollout.info").write_text(json.dumps(
            {"rollout": "20261214T230832Z", "check": False, "restore": False,
             "hosts": [f"board-{n}" for n in range(1, 13) if n not in (6, 7, 8, 9)]}))
        self.write("board-1", report("updated", 0, backup="/b/pending.bin", seconds=21.34))
        (self.directory / "board-1.backup").write_text(json.dumps(
            {"rollout": "20261214T230832Z", "backup": "/b/20261214T230832Z.bin"}))
        self.write("board-2", report("unchanged", 0, seconds=9.96))
        self.write("board-10", report("failed", -4, step="erase_page_0",
                                      backup="/b/pending.bin", seconds=3.26,
                                      step_description="erasing page 0 did not end"),
                   failed="Judge the flasher's report: failed, status -4\n"
                          "flasher: no ack 0x1f")
        self.write("board-3")
        self.write("board-4", '{"result": "upd')
        self.write("board-5", failed="Stop the board's service: no such unit")
        status, output, errors = self.run_table(str(self.directory))
        self.maxDiff = None
        self.assertEqual(output, """\
host      result                            status  step          seconds  backup file              reason
board-1   updated                           0       -             21.3     /b/20261214T230832Z.bin  -
board-2   unchanged                         0       -             10.0     -                        -
board-3   no report                         -       -             -        -                        -
board-4   unreadable report                 -       -             -        -                        -
board-5   no report                         -       -             -        -                        Stop the board's service: no such unit
board-10  failed                            -4      erase_page_0  3.3      /b/pending.bin           Judge the flasher's report: failed, status -4 flasher: no ack 0x1f
board-11  not reached: the rollout stopped  -       -             -        -                        -
board-12  not reached: the rollout stopped  -       -             -        -                        -
8 hosts: 1 failed, 2 no report, 2 not reached: the rollout stopped, 1 unchanged, 1 unreadable report, 1 updated
""")
        self.assertEqual(status, 1)
        self.assertIn("board-4.json", errors)

    def test_every_board_done_or_checked(self):
        # A report without its mark (a directory copied by hand) counts too;
        # a check's "differs" (-11) is what a check is for, not a failure.
        self.write("b", report("differs", -11, step="compare", mode="verify"), started=False)
        self.write("a", report("identical", 0, mode="verify"))
        self.write("c", report("updated", 0, backup="/b/x.bin"))
        status, output, _ = self.run_table(str(self.directory))
        self.assertEqual(status, 0, output)
        self.assertEqual([line.split()[:4] for line in output.splitlines()], [
            ["host", "result", "status", "step"],
            ["a", "identical", "0", "-"],
            ["b", "differs", "-11", "compare"],
            ["c", "updated", "0", "-"],
            ["3", "hosts:", "1", "differs,"],
        ])

    def test_failures_whatever_the_result_says(self):
        # A non-zero status with a result that claims success, and a failure
        # with status 0, both fail the table; so does a host that the role
        # failed after a good report (its backup could not be kept), and a
        # host of the run that was never reached.
        for result, code in (("updated", -7), ("failed", 0), ("differs", -8), ("updated", -11)):
            with self.subTest(result=result, status=code):
                self.write("a", report(result, code))
                status, output, _ = self.run_table(str(self.directory))
                self.assertEqual(status, 1, output)
        self.write("a", report("updated", 0), failed="Keep the backup under the run's name: full")
        status, output, _ = self.run_table(str(self.directory))
        self.assertEqual(status, 1, output)
        (self.directory / "a.failed").unlink()
        (self.directory / "rollout.info").write_text(json.dumps({"hosts": ["a", "b"]}))
        status, output, _ = self.run_table(str(self.directory))
        self.assertEqual((status, output.splitlines()[2].split()[:2]), (1, ["b", "not"]), output)
        (self.directory / "rollout.info").write_text(json.dumps({"hosts": ["a"]}))
        status, output, _ = self.run_table(str(self.directory))
        self.assertEqual(status, 0, output)

    def test_nothing_to_show(self):
        status, output, _ = self.run_table(str(self.directory))
        self.assertEqual((status, output), (0, "host  result  status  step  seconds  backup file  reason\n"
                                               "0 hosts\n"))
        status, _, errors = self.run_table(str(self.directory / "missing"))
        self.assertEqual(status, 2)
        self.assertIn("not a directory of reports", errors)


if __name__ == "__main__":
    unittest.main()
