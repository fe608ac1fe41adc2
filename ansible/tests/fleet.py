"""A test fleet on this machine: hosts reached by ansible over real SSH, each
with an sshd of its own on a loopback port, and a flasher that talks to a
virtual board of its own.

Everything lives in one scratch directory: the client key and the hosts' keys
(made here), each host's sshd configuration, log and pid file, its board, its
work and backup directories, the flasher wrapper that puts the built flasher on
its board, and ansible's own home, temporary files and control sockets. The
system's sshd, its configuration and the user's ~/.ssh are never used: the
client runs with -F /dev/null and a known_hosts file of its own, the servers
with -f and their own files. Stopping the fleet ends every process it started.

The build's programs come from the environment: FLASHER and VBOARD_RUN.
"""
import getpass
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ANSIBLE_DIR = Path(__file__).resolve().parent.parent
PLAYBOOK = ANSIBLE_DIR / "update-firmware.yml"
SSHD = "/usr/sbin/sshd"
# What sshd needs, wherever it starts: its privilege separation directory.
PRIVSEP_DIR = Path("/run/sshd")

RECAP_LINE = re.compile(
    r"^(?P<host>\S+)\s*:\s*ok=(?P<ok>\d+)\s+changed=(?P<changed>\d+)\s+"
    r"unreachable=(?P<unreachable>\d+)\s+failed=(?P<failed>\d+)\s+skipped=(?P<skipped>\d+)\s+"
    r"rescued=(?P<rescued>\d+)\s+ignored=(?P<ignored>\d+)\s*$")


def parse_recap(output):
    """Ansible's PLAY RECAP: {host: {"ok": n, "changed": n, ...}} for every host it lists."""
    recap, in_recap = {}, False
    for line in output.splitlines():
        if line.startswith("PLAY RECAP"):
            in_recap = True
            continue
        if in_recap:
            match = RECAP_LINE.match(line)
            if match:
                fields = match.groupdict()
                host = fields.pop("host")
                recap[host] = {name: int(value) for name, value in fields.items()}
            elif line.strip():
                in_recap = False
    return recap


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def children_of(pid):
    """Every descendant of a process, nearest first."""
    found, queue = [], [pid]
    while queue:
        parent = queue.pop(0)
        for task in Path(f"/proc/{parent}/task").glob("*"):
            try:
                kids = [int(child) for child in (task / "children").read_text().split()]
            except OSError:
                continue
            found.extend(kids)
            queue.extend(kids)
    return found


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state != "Z"


class Run:
    """One ansible command's outcome."""

    def __init__(self, command, completed, seconds):
        self.command = command
        self.returncode = completed.returncode
        self.output = completed.stdout
        self.seconds = seconds
        self.recap = parse_recap(self.output)

    def __str__(self):
        return f"$ {' '.join(map(str, self.command))}\n(status {self.returncode}, " \
               f"{self.seconds:.1f} s)\n{self.output}"


class Fleet:
    """Hosts board-1 .. board-N, each behind its own sshd."""

    def __init__(self, hosts=6):
        self.flasher = Path(os.environ["FLASHER"]).resolve()
        self.vboard_run = Path(os.environ["VBOARD_RUN"]).resolve()
        self.hosts = [f"board-{i}" for i in range(1, hosts + 1)]
        self.root = Path(tempfile.mkdtemp(prefix="fleet."))
        self.user = getpass.getuser()
        self.servers = {}  # host: (port, Popen)
        self.reports = self.root / "reports"
        self.inventory = self.root / "inventory.yml"

    # --- paths of one host ---------------------------------------------------
    def host_dir(self, host):
        return self.root / "hosts" / host

    def board(self, host):
        return self.host_dir(host) / "board"

    def work_dir(self, host):
        return self.host_dir(host) / "work"

    def backup_dir(self, host):
        return self.host_dir(host) / "backup"

    def flash(self, host):
        return (self.board(host) / "flash.bin").read_bytes()

    def transcript(self, host):
        """The transcript of the last run on the host's board, None when nothing ran since the
        board was made or forget_runs() was called."""
        path = self.board(host) / "transcript.log"
        return path.read_text() if path.exists() else None

    def forget_runs(self):
        """Removes the boards' transcripts, so that the next ones are the next run's alone."""
        for host in self.hosts:
            (self.board(host) / "transcript.log").unlink(missing_ok=True)

    # --- start and stop ------------------------------------------------------
    def start(self):
        try:
            self._make_keys()
            for host in self.hosts:
                self._make_host(host)
                self._start_sshd(host)
            self._write_inventory()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        """Ends every sshd of the fleet and every session it serves, then removes the scratch
        directory."""
        for _, server in self.servers.values():
            for pid in reversed(children_of(server.pid)):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        self.servers.clear()
        if os.environ.get("FLEET_KEEP"):
            print(f"fleet kept in {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def _make_keys(self):
        ssh = self.root / "ssh"
        ssh.mkdir(mode=0o700)
        self.client_key = ssh / "client_ed25519"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fleet-test",
                        "-f", str(self.client_key)], check=True)
        shutil.copy(self.client_key.with_suffix(".pub"), ssh / "authorized_keys")
        self.authorized_keys = ssh / "authorized_keys"
        self.known_hosts = ssh / "known_hosts"
        self.known_hosts.write_text("")
        (self.root / "home").mkdir(mode=0o700)

    def _make_host(self, host):
        directory = self.host_dir(host)
        (directory / "sshd").mkdir(parents=True)
        for sub in ("tmp", "async", "home"):
            (directory / sub).mkdir(mode=0o700)
        key = directory / "sshd" / "ssh_host_ed25519_key"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", host, "-f",
                        str(key)], check=True)
        # The flasher as the role runs it on this host: the build's flasher on
        # the host's own board, with the options of vboard-run that a test
        # writes to vboard-options (faults, real time), one per word.
        wrapper = directory / "flasher"
        wrapper.write_text(
            "#!/bin/sh\n"
            f"# {host}'s flasher: the built flasher on this host's virtual board.\n"
            f"options=$(cat '{directory}/vboard-options' 2>/dev/null)\n"
            f"echo $$ >'{directory}/flasher.pid'\n"
            f"exec '{self.vboard_run}' --board '{self.board(host)}' --quiet $options -- "
            f"'{self.flasher}' \"$@\"\n")
        wrapper.chmod(0o755)
        self.new_board(host)

    def _start_sshd(self, host, attempts=5):
        directory = self.host_dir(host) / "sshd"
        if os.geteuid() == 0 and not PRIVSEP_DIR.is_dir():
            PRIVSEP_DIR.mkdir(mode=0o755)
        for _ in range(attempts):
            port = free_port()
            config = directory / "sshd_config"
            config.write_text(f"""\
Port {port}
ListenAddress 127.0.0.1
HostKey {directory}/ssh_host_ed25519_key
PidFile {directory}/sshd.pid
AuthorizedKeysFile {self.authorized_keys}
AllowUsers {self.user}
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
MaxStartups 100
Subsystem sftp internal-sftp
LogLevel INFO
# The sessions' shell reads no start-up file of the user's own (a login
# shell's profile, or the ~/.bashrc that bash reads when sshd starts it):
# the host's home is a directory of its own.
SetEnv HOME={self.host_dir(host)}/home
""")
            subprocess.run([SSHD, "-t", "-f", str(config)], check=True)
            log = open(directory / "sshd.log", "ab")
            server = subprocess.Popen([SSHD, "-D", "-e", "-f", str(config)], stdout=log,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            log.close()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and server.poll() is None:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=1):
                        break
                except OSError:
                    time.sleep(0.05)
            if server.poll() is None:
                self.servers[host] = (port, server)
                public = (directory / "ssh_host_ed25519_key.pub").read_text().split()
                with open(self.known_hosts, "a") as known:
                    known.write(f"[127.0.0.1]:{port} {public[0]} {public[1]}\n")
                return
            server.wait()  # the port was taken meanwhile: another one
        raise RuntimeError(f"sshd for {host} did not start: {(directory / 'sshd.log').read_text()}")

    def _write_inventory(self):
        lines = ["boards:", "  hosts:"]
        for host in self.hosts:
            port, _ = self.servers[host]
            directory = self.host_dir(host)
            lines += [
                f"    {host}:",
                "      ansible_host: 127.0.0.1",
                f"      ansible_port: {port}",
                f"      ansible_remote_tmp: {directory}/tmp",
                f"      ansible_async_dir: {directory}/async",
                f"      board_firmware_flasher: {directory}/flasher",
                f"      board_firmware_work_dir: {self.work_dir(host)}",
                f"      board_firmware_backup_dir: {self.backup_dir(host)}",
            ]
        ssh_args = (f"-F /dev/null -o UserKnownHostsFile={self.known_hosts} "
                    f"-o StrictHostKeyChecking=yes -o IdentitiesOnly=yes")
        lines += [
            "  vars:",
            f"    ansible_user: {self.user}",
            f"    ansible_ssh_private_key_file: {self.client_key}",
            f"    ansible_ssh_common_args: \"{ssh_args}\"",
            "    ansible_python_interpreter: /usr/bin/python3",
            # The test's hosts are reached as the user that runs it.
            "    ansible_become: false",
            f"    board_firmware_reports: {self.reports}",
            "    board_firmware_poll: 1",
        ]
        self.inventory.write_text("\n".join(lines) + "\n")

    # --- boards --------------------------------------------------------------
    def new_board(self, host):
        """A new board with its old firmware; no faults, no real time, nothing kept of earlier
        runs on the host."""
        for path in (self.host_dir(host) / "vboard-options", self.host_dir(host) / "flasher.pid"):
            path.unlink(missing_ok=True)
        for directory in (self.board(host), self.work_dir(host), self.backup_dir(host)):
            shutil.rmtree(directory, ignore_errors=True)
        subprocess.run([self.vboard_run, "--board", self.board(host), "--new", "--quiet"],
                       check=True)

    def set_board_options(self, host, *options):
        """vboard-run options for the host's next runs of the flasher: faults, --realtime."""
        (self.host_dir(host) / "vboard-options").write_text(" ".join(options) + "\n")

    def holds(self, host, image):
        """Whether the host's board's flash holds the image (padded as the flasher pads it)."""
        return subprocess.run([self.vboard_run, "--board", self.board(host), "--quiet",
                               "--expect", image]).returncode == 0

    # --- ansible ---------------------------------------------------------------
    def environment(self):
        env = dict(os.environ)
        home = self.root / "home"
        env.update({
            # ansible's own files (its home, temporary files, control sockets,
            # ansible-lint's cache) in the scratch directory, not the user's.
            "HOME": str(home),
            "ANSIBLE_HOME": str(home / ".ansible"),
            "ANSIBLE_LOCAL_TEMP": str(home / "tmp"),
            # The tasks run on the controller itself (delegated to localhost)
            # would use ~root/.ansible/tmp, looked up in the user database.
            "ANSIBLE_REMOTE_TMP": str(home / "tmp-controller"),
            "ANSIBLE_SSH_CONTROL_PATH_DIR": str(home / "cp"),
            # The settings an operator gets beside the playbook.
            "ANSIBLE_CONFIG": str(ANSIBLE_DIR / "ansible.cfg"),
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
            "ANSIBLE_HOST_KEY_CHECKING": "1",
        })
        return env

    def ansible(self, *arguments, timeout=300):
        return self._run(["ansible", "-i", self.inventory, *arguments], timeout)

    def playbook(self, *arguments, timeout=600, **extra_vars):
        command = ["ansible-playbook", "-i", self.inventory, PLAYBOOK]
        for name, value in extra_vars.items():
            command += ["-e", f"{name}={value}"]
        return self._run(command + list(arguments), timeout)

    def _run(self, command, timeout):
        started = time.monotonic()
        completed = subprocess.run(command, cwd=self.root, env=self.environment(),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, timeout=timeout)
        run = Run(command, completed, time.monotonic() - started)
        # Each run's time in the test's log: what a fleet of this size costs.
        shown = " ".join(Path(part).name if isinstance(part, Path) else part for part in command[3:])
        print(f"\n{command[0]} {shown}: {run.seconds:.1f} s, status {run.returncode}")
        for host, counts in run.recap.items():
            print(f"  {host}: " + " ".join(f"{name}={count}" for name, count in counts.items()))
        sys.stdout.flush()
        return run

    def start_playbook(self, *arguments, **extra_vars):
        """The playbook in the background: (Popen, command), its output to a file."""
        command = ["ansible-playbook", "-i", self.inventory, PLAYBOOK]
        for name, value in extra_vars.items():
            command += ["-e", f"{name}={value}"]
        command += list(arguments)
        output = open(self.root / "playbook.log", "w")
        process = subprocess.Popen(command, cwd=self.root, env=self.environment(),
                                   stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, text=True)
        output.close()
        return process, command

    def cut_connections(self, host):
        """Kills every session process of the host's sshd (the connections it serves, not the
        listener); returns their pids."""
        _, server = self.servers[host]
        killed = []
        for pid in reversed(children_of(server.pid)):
            try:
                os.kill(pid, signal.SIGKILL)
                killed.append(pid)
            except ProcessLookupError:
                pass
        return killed

    def accepted_logins(self, host):
        log = (self.host_dir(host) / "sshd" / "sshd.log").read_text()
        return len(re.findall(rf"Accepted publickey for {re.escape(self.user)} ", log))
