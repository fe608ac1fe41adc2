"""The test fleet itself: every host answers ansible over its own sshd, and each
host's flasher command runs the built flasher on that host's board and no
other."""
import struct
import unittest

from fleet import Fleet


def image(text, size):
    """A raw image that boots: a vector table (stack in SRAM, reset in flash), then text."""
    data = struct.pack("<II", 0x20002000, 0x080000C1)
    while len(data) < size:
        data += text
    return data[:size]


class Harness(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet().start()

    @classmethod
    def tearDownClass(cls):
        cls.fleet.stop()

    def test_every_host_answers_over_its_own_sshd(self):
        fleet = self.fleet
        before = {host: fleet.accepted_logins(host) for host in fleet.hosts}
        # New connections, not those that an earlier test left open.
        run = fleet.ansible("boards", "-o", "-m", "ansible.builtin.ping", "-e",
                            '{"ansible_ssh_args": "-o ControlMaster=no -o ControlPath=none"}')
        self.assertEqual(run.returncode, 0, run)
        answered = sorted(line.split()[0] for line in run.output.splitlines()
                          if '"ping": "pong"' in line and "| SUCCESS" in line)
        self.assertEqual(answered, sorted(fleet.hosts), run)
        for host in fleet.hosts:
            self.assertGreater(fleet.accepted_logins(host), before[host],
                               f"{host}'s sshd accepted no login")

    def test_each_host_flashes_its_own_board(self):
        # A different image for each host, given by the flasher as it is
        # today (address, image): each board must end with its own.
        fleet = self.fleet
        images = {}
        for number, host in enumerate(fleet.hosts, 1):
            images[host] = fleet.root / f"{host}.bin"
            images[host].write_bytes(image(f"HOST {number} ".encode(), 4096 + 2048 * number))
        old = {host: fleet.flash(host) for host in fleet.hosts}
        run = fleet.ansible(
            "boards", "-o", "-m", "ansible.builtin.command",
            "-a", "{{ board_firmware_flasher }} 15 " + str(fleet.root) + "/{{ inventory_hostname }}.bin")
        self.assertEqual(run.returncode, 0, run)
        for host in fleet.hosts:
            with self.subTest(host=host):
                self.assertNotEqual(fleet.flash(host), old[host])
                self.assertTrue(fleet.holds(host, images[host]), f"{host}'s board\n{run}")
                for other in fleet.hosts:
                    if other != host:
                        self.assertFalse(fleet.holds(host, images[other]))


if __name__ == "__main__":
    unittest.main()
