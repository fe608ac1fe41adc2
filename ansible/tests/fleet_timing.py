"""How long a rollout takes: one board against six, on the test fleet, with
each board's pauses in real time (vboard-run --realtime), so that the time of
an update on the board is in the figures beside Ansible's own.

    FLASHER=build/default/flasher/flasher VBOARD_RUN=build/default/vboard/vboard-run \\
        python3 ansible/tests/fleet_timing.py [--image-size BYTES]

Prints, for each rollout: the boards, the batches, and the seconds from the
start of ansible-playbook to its end. Not a test: figures for the README."""
import argparse
import json
import subprocess
import time

from fleet import Fleet
from test_harness import image


def rollout(fleet, image_path, *arguments):
    for host in fleet.hosts:
        fleet.new_board(host)
        fleet.set_board_options(host, "--realtime")
    started = time.monotonic()
    run = fleet.playbook(*arguments, board_firmware_image=image_path)
    seconds = time.monotonic() - started
    if run.returncode != 0:
        raise SystemExit(f"the rollout failed:\n{run}")
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image-size", type=int, default=64 * 1024)
    options = parser.parse_args()
    fleet = Fleet().start()
    try:
        image_path = fleet.root / "firmware.bin"
        image_path.write_bytes(image(b"FIRMWARE TIMING ", options.image_size))
        # The flasher's own time on one board, outside Ansible.
        fleet.new_board("board-1")
        fleet.set_board_options("board-1", "--realtime")
        started = time.monotonic()
        subprocess.run([fleet.host_dir("board-1") / "flasher", "--report",
                        fleet.root / "alone.json", "15", image_path],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        alone = time.monotonic() - started
        figures = {
            "flasher alone, one board": alone,
            "one board (--limit board-1)": rollout(fleet, image_path, "--limit", "board-1"),
            "six boards, one batch": rollout(fleet, image_path, "-e",
                                              '{"rollout_batches": ["100%"]}'),
            "six boards, batches 1, 1, 1, 3 (the playbook's)": rollout(fleet, image_path),
        }
        print(f"image of {options.image_size} bytes; boards' pauses in real time")
        for name, seconds in figures.items():
            print(f"{name:52s} {seconds:7.1f} s")
        print(json.dumps(figures))
    finally:
        fleet.stop()


if __name__ == "__main__":
    main()
