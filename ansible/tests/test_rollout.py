"""The rollout playbook and its role, run by ansible-playbook over SSH against a
fleet of six virtual boards: what each scenario leaves in the boards' flash,
what Ansible's recap says, and what the controller's reports and the fleet's
table say.

With six hosts the playbook's batches are board-1, board-2, board-3, then
board-4 to board-6."""
import hashlib
import json
import subprocess
import sys
import time
import unittest
from pathlib import Path

from fleet import ANSIBLE_DIR, Fleet, alive
from test_harness import image

PAGE = 2048
ERASE = "@0x41 44 bb"  # Extended Erase
WRITE = "@0x41 31 ce"  # Write Memory
LAST_BATCH = ["board-4", "board-5", "board-6"]


def last_backup(fleet, host):
    """The host's description of the backup that its board's last update took."""
    return json.loads((fleet.backup_dir(host) / "last.json").read_text())


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def table(fleet):
    """The fleet table command as an operator runs it: (status, output)."""
    completed = subprocess.run([sys.executable, ANSIBLE_DIR / "fleet-table.py", fleet.reports],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return completed.returncode, completed.stdout


def table_rows(output):
    """host: the table's cells after the host, from the lines between the header and the count."""
    return {line.split()[0]: line.split()[1:] for line in output.splitlines()[1:-1]}


# Where the batches are not what a scenario shows: one board, then the rest
# (each batch is a play of its own, seconds of Ansible's time).
ONE_THEN_ALL = ("-e", '{"rollout_batches": [1, "100%"]}')
ALL_AT_ONCE = ("-e", '{"rollout_batches": ["100%"]}')


class Rollout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet().start()
        root = cls.fleet.root
        cls.image_a = root / "firmware-a.bin"
        cls.image_a.write_bytes(image(b"FIRMWARE A ", 20 * 1024 + 300))
        cls.image_b = root / "firmware-b.bin"
        cls.image_b.write_bytes(image(b"FIRMWARE B ", 12 * 1024))
        # Long enough on a board in real time (its pauses some 5 s) to cut a
        # connection in the middle.
        cls.image_long = root / "firmware-long.bin"
        cls.image_long.write_bytes(image(b"FIRMWARE LONG ", 44 * 1024))

    @classmethod
    def tearDownClass(cls):
        cls.fleet.stop()

    def setUp(self):
        for host in self.fleet.hosts:
            self.fleet.new_board(host)
        for report in self.fleet.reports.glob("*"):
            report.unlink()
        self.old = {host: self.fleet.flash(host) for host in self.fleet.hosts}

    # --- what a scenario asserts -----------------------------------------------
    def report(self, host):
        return json.loads((self.fleet.reports / f"{host}.json").read_text())

    def assert_recap(self, run, expected):
        """expected: host -> "changed" (its board written: one task changed), "ok" (nothing
        changed), "failed" or "absent"."""
        for host, outcome in expected.items():
            with self.subTest(host=host, outcome=outcome):
                counts = run.recap.get(host)
                if outcome == "absent":
                    self.assertIsNone(counts, f"{host} was started\n{run}")
                    continue
                self.assertIsNotNone(counts, f"{host} is not in the recap\n{run}")
                self.assertEqual(counts["unreachable"], 0, run)
                self.assertEqual(counts["failed"], 1 if outcome == "failed" else 0, run)
                if outcome == "changed":
                    self.assertEqual(counts["changed"], 1, run)
                elif outcome == "ok":
                    self.assertEqual(counts["changed"], 0, run)

    def assert_untouched(self, host):
        self.assertEqual(self.fleet.flash(host), self.old[host], f"{host}'s flash changed")
        self.assertIsNone(self.fleet.transcript(host), f"{host}'s flasher ran")

    def assert_nothing_written(self, host):
        transcript = self.fleet.transcript(host) or ""
        self.assertNotIn(ERASE, transcript, f"{host}'s board was erased")
        self.assertNotIn(WRITE, transcript, f"{host}'s board was written")

    def assert_updated(self, host, image_path, old=None):
        """The board holds the image; the backup that last.json names holds the pages of the
        firmware it replaced (old, the flash at the test's start by default), and says so;
        the report says so."""
        old = self.old[host] if old is None else old
        self.assertTrue(self.fleet.holds(host, image_path), f"{host} does not hold {image_path}")
        report = self.report(host)
        self.assertEqual((report["result"], report["status"], report["step"],
                          report["backup_result"]), ("updated", 0, None, "saved"))
        last = last_backup(self.fleet, host)
        backup = Path(last["backup"])
        self.assertEqual(backup, self.fleet.backup_dir(host) / f"{last['rollout']}.bin")
        self.assertEqual(json.loads(backup.with_suffix(".json").read_text()), last)
        self.assertEqual((last["replaced_by"], last["replaced_by_sha256"]),
                         (Path(image_path).name, sha256(Path(image_path).read_bytes())))
        self.assertEqual(sha256(backup.read_bytes()), last["backup_sha256"])
        size = Path(image_path).stat().st_size
        self.assertEqual(backup.read_bytes(), old[:-(-size // PAGE) * PAGE],
                         f"{host}'s backup is not the old firmware's pages")
        self.assertFalse((self.fleet.backup_dir(host) / "pending.bin").exists())

    # --- the scenarios -----------------------------------------------------------
    def test_first_rollout_updates_every_board_the_second_writes_nothing_the_backups_restore(self):
        fleet = self.fleet
        first = fleet.playbook(board_firmware_image=self.image_a)
        self.assertEqual(first.returncode, 0, first)
        self.assert_recap(first, {host: "changed" for host in fleet.hosts})
        self.assertEqual(sum(1 for c in first.recap.values() if c["changed"]), 6, first)
        # One board, then one, one, and the last three: a play banner per batch.
        self.assertEqual(first.output.count("PLAY [Update the boards' firmware in batches]"), 4,
                         first)
        for host in fleet.hosts:
            with self.subTest(host=host):
                self.assert_updated(host, self.image_a)

        fleet.forget_runs()
        again = fleet.playbook(board_firmware_image=self.image_a)
        self.assertEqual(again.returncode, 0, again)
        self.assert_recap(again, {host: "ok" for host in fleet.hosts})
        for host in fleet.hosts:
            with self.subTest(host=host):
                self.assert_nothing_written(host)
                self.assertTrue(fleet.holds(host, self.image_a))
                self.assertEqual(self.report(host)["result"], "unchanged")
        status, output = table(fleet)
        self.assertEqual(status, 0, output)
        self.assertEqual({host: cells[:3] for host, cells in table_rows(output).items()},
                         {host: ["unchanged", "0", "-"] for host in fleet.hosts}, output)

        # Restoring the backups through the role brings the old firmware back
        # (on the same fleet: a rollout less to wait for).
        fleet.forget_runs()
        restore = fleet.playbook(*ONE_THEN_ALL, board_firmware_image=self.image_a,
                                 board_firmware_restore="true")
        self.assertEqual(restore.returncode, 0, restore)
        self.assert_recap(restore, {host: "changed" for host in fleet.hosts})
        for host in fleet.hosts:
            with self.subTest(host=host):
                self.assertEqual(fleet.flash(host), self.old[host], "the old firmware is not back")
                self.assertEqual(self.report(host)["result"], "updated")
        # A host whose backup is gone, or that has none, is refused, and its board left as
        # it is.
        Path(last_backup(fleet, "board-1")["backup"]).unlink()
        (fleet.backup_dir("board-2") / "last.json").unlink()
        refused = fleet.playbook("--limit", "board-1,board-2", *ALL_AT_ONCE,
                                 board_firmware_image=self.image_a,
                                 board_firmware_restore="true")
        self.assertNotEqual(refused.returncode, 0, refused)
        self.assert_recap(refused, {"board-1": "failed", "board-2": "failed"})
        output = " ".join(refused.output.split())
        self.assertIn("is missing or no longer what rollout", output)
        self.assertIn("no backup on this host", output)
        for host in ("board-1", "board-2"):
            self.assertEqual(fleet.flash(host), self.old[host])

    def test_check_writes_nothing_and_names_the_boards_that_differ(self):
        fleet = self.fleet
        # board-1 and board-2 already hold image B.
        for host in ("board-1", "board-2"):
            subprocess.run([fleet.host_dir(host) / "flasher", "15", self.image_b], check=True,
                           stdout=subprocess.DEVNULL)
            self.old[host] = fleet.flash(host)
        fleet.forget_runs()
        run = fleet.playbook("--check", *ONE_THEN_ALL, board_firmware_image=self.image_b)
        self.assertEqual(run.returncode, 0, run)
        self.assert_recap(run, {"board-1": "ok", "board-2": "ok", "board-3": "changed",
                                "board-4": "changed", "board-5": "changed", "board-6": "changed"})
        for host in fleet.hosts:
            with self.subTest(host=host):
                self.assertEqual(fleet.flash(host), self.old[host])
                self.assert_nothing_written(host)
                self.assertFalse(fleet.work_dir(host).exists(), "a check kept files on the host")
                self.assertFalse(fleet.backup_dir(host).exists(), "a check kept files on the host")
                report = self.report(host)
                self.assertEqual(report["mode"], "verify")
                if host in ("board-1", "board-2"):
                    self.assertEqual((report["result"], report["status"]), ("identical", 0))
                else:
                    self.assertEqual((report["result"], report["status"], report["step"]),
                                     ("differs", -11, "compare"))

    def test_a_failure_in_the_first_batch_stops_the_rollout(self):
        fleet = self.fleet
        fleet.set_board_options("board-1", "--fault", "erase-hangs")
        run = fleet.playbook(board_firmware_image=self.image_a)
        self.assertNotEqual(run.returncode, 0, run)
        self.assert_recap(run, {"board-1": "failed", **{host: "absent" for host in fleet.hosts[1:]}})
        # The failed board's erase never happened: it keeps its old firmware, as does every
        # board the rollout never reached.
        self.assertEqual(fleet.flash("board-1"), self.old["board-1"])
        for host in fleet.hosts[1:]:
            self.assert_untouched(host)
        report = self.report("board-1")
        self.assertEqual((report["result"], report["status"], report["step"]),
                         ("failed", -4, "erase_page_0"))
        # Ansible's message says what the step means, from the report.
        self.assertIn(report["step_description"], " ".join(run.output.split()), run)
        status, output = table(fleet)
        print(f"\nfleet table after scenario 4:\n{output}")
        self.assertEqual(status, 1, output)
        rows = table_rows(output)
        self.assertEqual(list(rows), fleet.hosts, output)
        self.assertEqual(rows["board-1"][:3], ["failed", "-4", "erase_page_0"], output)
        for host in fleet.hosts[1:]:
            self.assertEqual(rows[host][:5], ["not", "reached:", "the", "rollout", "stopped"],
                             output)
        # The flasher's own reason, from its standard error, in Ansible's message, in the
        # table and beside the report.
        stderr = (fleet.reports / "board-1.stderr").read_text().splitlines()
        self.assertTrue(stderr, "no standard error kept")
        self.assertIn(stderr[-1].strip(), " ".join(run.output.split()), run)
        self.assertIn(stderr[-1].strip(), output)

    def test_a_failure_in_a_later_batch_keeps_the_earlier_updated_and_the_later_untouched(self):
        # Batches of 1, 2 and 3 boards: board-3 fails beside board-2, which
        # succeeds, so that only the playbook's max_fail_percentage stops the
        # rollout before the last batch (a batch that fails whole stops it
        # anyway).
        fleet = self.fleet
        fleet.set_board_options("board-3", "--fault", "erase-hangs")
        run = fleet.playbook("-e", '{"rollout_batches": [1, 2, 3]}',
                             board_firmware_image=self.image_a)
        self.assertNotEqual(run.returncode, 0, run)
        self.assert_recap(run, {"board-1": "changed", "board-2": "changed", "board-3": "failed",
                                **{host: "absent" for host in LAST_BATCH}})
        for host in ("board-1", "board-2"):
            self.assert_updated(host, self.image_a)
        self.assertEqual(fleet.flash("board-3"), self.old["board-3"])
        self.assertEqual(self.report("board-3")["step"], "erase_page_0")
        for host in LAST_BATCH:
            self.assert_untouched(host)
        status, output = table(fleet)
        self.assertEqual(status, 1, output)
        self.assertEqual({host: cells[:3] for host, cells in table_rows(output).items()},
                         {"board-1": ["updated", "0", "-"], "board-2": ["updated", "0", "-"],
                          "board-3": ["failed", "-4", "erase_page_0"],
                          **{host: ["not", "reached:", "the"] for host in LAST_BATCH}}, output)

    def test_an_update_goes_on_when_its_connection_is_cut(self):
        fleet = self.fleet
        host = "board-1"
        fleet.set_board_options(host, "--realtime")
        pid_file = fleet.host_dir(host) / "flasher.pid"
        playbook, command = fleet.start_playbook(*ONE_THEN_ALL, board_firmware_image=self.image_long)
        try:
            deadline = time.monotonic() + 300
            while not pid_file.exists() and time.monotonic() < deadline and playbook.poll() is None:
                time.sleep(0.1)
            self.assertTrue(pid_file.exists(), "the flasher never started")
            flasher = int(pid_file.read_text())
            time.sleep(1.5)  # into the erase and the writes, which take seconds in real time
            self.assertTrue(alive(flasher), "the update ended before the cut")
            killed = fleet.cut_connections(host)
            self.assertTrue(killed, "no SSH session to cut")
            self.assertTrue(alive(flasher), "the cut stopped the flasher")
            playbook.wait(timeout=600)
        finally:
            if playbook.poll() is None:
                playbook.kill()
                playbook.wait()
        output = (fleet.root / "playbook.log").read_text()
        while alive(flasher):
            time.sleep(0.1)
        print(f"\n{host}'s recap after the cut: "
              f"{[line for line in output.splitlines() if line.startswith(host + ' ')]}")
        self.assertTrue(fleet.holds(host, self.image_long), output)
        on_host = json.loads((fleet.work_dir(host) / "report.json").read_text())
        self.assertEqual(on_host["result"], "updated")
        self.assertIn(ERASE, fleet.transcript(host))

        # The next rollout, on the host whose connection was cut.
        fleet.forget_runs()
        again = fleet.playbook("--limit", host, board_firmware_image=self.image_long)
        self.assertEqual(again.returncode, 0, again)
        self.assertEqual(again.recap[host]["changed"], 0, again)
        self.assertEqual(self.report(host)["result"], "unchanged")
        self.assert_nothing_written(host)
        for other in fleet.hosts:
            self.assertTrue(fleet.holds(other, self.image_long), f"{other}\n{again}")

    def test_a_failure_inside_the_role_in_a_batch_of_two_stops_the_rollout(self):
        # board-2's service cannot be stopped: a failure before its flasher
        # runs, beside board-1, which succeeds. No later batch may start.
        fleet = self.fleet
        service = ('{"board_firmware_service": '
                   '"{{ \'no-such-board.service\' if inventory_hostname == \'board-2\' else \'\' }}"}')
        run = fleet.playbook("-e", '{"rollout_batches": [2, "100%"]}', "-e", service,
                             board_firmware_image=self.image_a)
        self.assertNotEqual(run.returncode, 0, run)
        self.assert_recap(run, {"board-1": "changed", "board-2": "failed",
                                **{host: "absent" for host in fleet.hosts[2:]}})
        self.assertEqual(run.recap["board-2"]["rescued"], 1, run)
        self.assert_updated("board-1", self.image_a)
        self.assertEqual(fleet.flash("board-2"), self.old["board-2"])
        self.assertIsNone(fleet.transcript("board-2"), "board-2's flasher ran")
        for host in fleet.hosts[2:]:
            self.assert_untouched(host)
        self.assertIn("Stop the board's service: ", run.output)
        status, output = table(fleet)
        print(f"\nfleet table after a failed service stop:\n{output}")
        self.assertEqual(status, 1, output)
        rows = table_rows(output)
        self.assertEqual(rows["board-1"][:5], ["updated", "0", "-", rows["board-1"][3],
                                               last_backup(fleet, "board-1")["backup"]], output)
        self.assertEqual(rows["board-2"][:2], ["no", "report"], output)
        self.assertIn("Stop the board's service: ", output)
        for host in fleet.hosts[2:]:
            self.assertEqual(rows[host][:5], ["not", "reached:", "the", "rollout", "stopped"],
                             output)

    def test_a_restore_puts_back_what_the_last_update_replaced(self):
        # A, B, A again, A once more (nothing written), then a restore: the
        # board ends with B, the firmware that the last update replaced, not
        # the one before A's first update.
        fleet = self.fleet
        host = "board-1"
        one = ("--limit", host)
        flash = [self.old[host]]
        backups = []
        for image_path in (self.image_a, self.image_b, self.image_a):
            run = fleet.playbook(*one, board_firmware_image=image_path)
            self.assertEqual(run.returncode, 0, run)
            self.assert_recap(run, {host: "changed"})
            self.assertIn("board written: updated", " ".join(run.output.split()), run)
            self.assert_updated(host, image_path, old=flash[-1])
            backups.append(last_backup(fleet, host))
            flash.append(fleet.flash(host))
        self.assertEqual(len({backup["rollout"] for backup in backups}), 3, backups)

        fleet.forget_runs()
        again = fleet.playbook(*one, board_firmware_image=self.image_a)
        self.assertEqual(again.returncode, 0, again)
        self.assert_recap(again, {host: "ok"})
        self.assertIn("board not written: unchanged", " ".join(again.output.split()), again)
        self.assert_nothing_written(host)
        self.assertEqual(last_backup(fleet, host), backups[-1], "an unchanged board took a backup")
        self.assertFalse((fleet.backup_dir(host) / "pending.bin").exists())

        # A restore over another image than the last update wrote is refused.
        wrong = fleet.playbook(*one, board_firmware_image=self.image_b, board_firmware_restore="true")
        self.assertNotEqual(wrong.returncode, 0, wrong)
        self.assert_recap(wrong, {host: "failed"})
        self.assertIn("wrote firmware-a.bin, not firmware-b.bin", " ".join(wrong.output.split()))
        self.assertEqual(fleet.flash(host), flash[3])

        restore = fleet.playbook(*one, board_firmware_image=self.image_a,
                                 board_firmware_restore="true")
        self.assertEqual(restore.returncode, 0, restore)
        self.assert_recap(restore, {host: "changed"})
        self.assertEqual(fleet.flash(host), flash[2], "the board is not back to B")
        self.assertTrue(fleet.holds(host, self.image_b))
        # A second restore never goes further back: the board holds it already.
        fleet.forget_runs()
        second = fleet.playbook(*one, board_firmware_restore="true")
        self.assertEqual(second.returncode, 0, second)
        self.assert_recap(second, {host: "ok"})
        self.assert_nothing_written(host)
        self.assertEqual(fleet.flash(host), flash[2])

        # An update that did not end (its erase never answered) leaves the
        # backup it took pending; last.json still names the one before, so a
        # restore now would go two steps back: it is refused until the update
        # is run again and ends, and then it goes back to B.
        fleet.set_board_options(host, "--fault", "erase-hangs")
        cut = fleet.playbook(*one, board_firmware_image=self.image_a)
        self.assertNotEqual(cut.returncode, 0, cut)
        self.assertTrue((fleet.backup_dir(host) / "pending.bin").exists())
        refused = fleet.playbook(*one, board_firmware_restore="true")
        self.assertNotEqual(refused.returncode, 0, refused)
        self.assert_recap(refused, {host: "failed"})
        self.assertIn("an update of this board did not end", " ".join(refused.output.split()))
        self.assertEqual(fleet.flash(host), flash[2])
        fleet.set_board_options(host)
        rerun = fleet.playbook(*one, board_firmware_image=self.image_a)
        self.assertEqual(rerun.returncode, 0, rerun)
        self.assert_updated(host, self.image_a, old=flash[2])
        back = fleet.playbook(*one, board_firmware_restore="true")
        self.assertEqual(back.returncode, 0, back)
        self.assertEqual(fleet.flash(host), flash[2], "the board is not back to B")

    def test_addresses_and_times(self):
        fleet = self.fleet
        # An unquoted YAML 0x15 is the integer 21: the address 0x15 all the
        # same (and 0x41, the bootloader's, likewise).
        values = fleet.root / "hex-addresses.yml"
        values.write_text("board_firmware_address: 0x15\nboard_firmware_bootloader_address: 0x41\n")
        run = fleet.playbook("--limit", "board-1", "-e", f"@{values}",
                             board_firmware_image=self.image_b)
        self.assertEqual(run.returncode, 0, run)
        self.assert_recap(run, {"board-1": "changed"})
        self.assertEqual(self.report("board-1")["address"], 0x15)
        self.assertTrue(fleet.holds("board-1", self.image_b))
        # A board built with another part: its bootloader at 0x3b, passed on to the flasher.
        subprocess.run([fleet.vboard_run, "--board", fleet.board("board-2"), "--new", "--quiet",
                        "--product-id", "448"], check=True)
        values.write_text("board_firmware_bootloader_address: 0x3b\n")
        run = fleet.playbook("--limit", "board-2", "-e", f"@{values}",
                             board_firmware_image=self.image_b)
        self.assertEqual(run.returncode, 0, run)
        self.assert_recap(run, {"board-2": "changed"})
        self.assertTrue(fleet.holds("board-2", self.image_b))
        self.assertIn("@0x3b 31 ce", fleet.transcript("board-2"))

        # Values refused on the controller, before any host is touched: no
        # login on any host, no board's flasher run.
        refused = [
            ("poll 0", ["-e", "board_firmware_poll=0"]),
            ("poll 0 in a check", ["--check", "-e", "board_firmware_poll=0"]),
            ("timeout shorter than the poll", ["-e", '{"board_firmware_timeout": 2, '
                                                     '"board_firmware_poll": 3}']),
            ("address 0x78", ["-e", "board_firmware_address=0x78"]),
            ("address 0x07 as an integer", ["-e", '{"board_firmware_address": 7}']),
            ("address not hexadecimal", ["-e", "board_firmware_address=1g"]),
            ("address 0x0078", ["-e", "board_firmware_address=0x0078"]),
            ("bootloader address 0x80", ["-e", "board_firmware_bootloader_address=80"]),
        ]
        fleet.forget_runs()
        for case, arguments in refused:
            with self.subTest(case=case):
                logins = {host: fleet.accepted_logins(host) for host in fleet.hosts}
                run = fleet.playbook(*arguments, board_firmware_image=self.image_a)
                self.assertNotEqual(run.returncode, 0, run)
                self.assert_recap(run, {"board-1": "failed",
                                        **{host: "absent" for host in fleet.hosts[1:]}})
                self.assertEqual({host: fleet.accepted_logins(host) for host in fleet.hosts},
                                 logins, f"a host was reached\n{run}")
                for host in fleet.hosts:
                    self.assertIsNone(fleet.transcript(host), f"{host}'s flasher ran")
                self.assertRegex(run.output, "Refuse (an address|times)", run)


if __name__ == "__main__":
    unittest.main()
