#!/usr/bin/env bash
# Records what a program really does on an I2C bus, with the kernel's I2C
# trace events (tracefs, events/i2c: i2c_write, i2c_read, i2c_reply,
# i2c_result), for build/.../i2c-trace-compare to hold against the virtual
# board's transcript of the same update. On the board, as root:
#
#   scripts/record-i2c-trace.sh [-o FILE] [-a ADAPTER] [--fields] -- flasher 15 image.bin
#
#   -o FILE     where the recording goes (default i2c-trace.txt)
#   -a ADAPTER  the bus: i2c-ADAPTER (default 1, /dev/i2c-1)
#   --fields    the events' raw fields (the trace option "fields", Linux 6.4
#               and later), which show every byte of a message; by default
#               the events print themselves, with at most 64 bytes of each
#
# The events are recorded in a tracing instance of their own, only for the
# program's process and only for that bus, so the system's own tracing is
# left as it is; the instance (and tracefs, if the script mounted it) goes
# away when the script ends, however it ends. Ctrl-C reaches the program,
# whose own handling is recorded too.
# Exit status: the program's, or 3 when the recording lost events, 2 when
# nothing could be recorded.
set -euo pipefail

output=i2c-trace.txt
adapter=1
fields=no
events=(i2c_write i2c_read i2c_reply i2c_result)

usage() {
  echo "usage: record-i2c-trace.sh [-o FILE] [-a ADAPTER] [--fields] -- PROGRAM [ARGUMENTS...]" >&2
  exit 2
}
fail() {
  echo "record-i2c-trace: $*" >&2
  exit 2
}

while [[ $# -gt 0 ]]; do
  case $1 in
    -o) output=${2:?}; shift 2 ;;
    -a) adapter=${2:?}; shift 2 ;;
    --fields) fields=yes; shift ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
[[ $# -gt 0 ]] || usage
[[ $adapter =~ ^[0-9]+$ ]] || fail "-a takes the bus number"
[[ $(id -u) -eq 0 ]] || fail "tracing needs root"

tracefs=
mounted=no
instance=
# shellcheck disable=SC2317  # called by the trap
clean_up() {
  set +e
  if [[ -n $instance && -d $instance ]]; then
    echo 0 > "$instance/tracing_on"
    for event in "${events[@]}"; do echo 0 > "$instance/events/i2c/$event/enable"; done
    rmdir "$instance"
  fi
  if [[ $mounted == yes ]]; then umount "$tracefs"; fi
}
trap clean_up EXIT
trap 'exit 143' TERM
trap 'exit 129' HUP

for dir in /sys/kernel/tracing /sys/kernel/debug/tracing; do
  if [[ -d $dir/instances ]]; then tracefs=$dir; break; fi
done
if [[ -z $tracefs ]] && mount -t tracefs nodev /sys/kernel/tracing 2>/dev/null; then
  tracefs=/sys/kernel/tracing
  mounted=yes
fi
[[ -n $tracefs ]] || fail "no tracefs with instances (a kernel without CONFIG_FTRACE?)"
[[ -d $tracefs/events/i2c/i2c_write ]] || fail "this kernel has no I2C trace events"
[[ -e $tracefs/set_event_pid ]] || fail "this kernel cannot trace one process alone (set_event_pid)"

instance=$tracefs/instances/i2c-trace-$$
mkdir "$instance" || fail "cannot make the tracing instance $instance"

echo 0 > "$instance/tracing_on"
# Per processor; a 64 KiB update leaves about 300 KB of events.
echo 4096 > "$instance/buffer_size_kb"
if [[ $fields == yes ]]; then
  [[ -e $instance/options/fields ]] || fail "this kernel has no trace option \"fields\""
  echo 1 > "$instance/options/fields"
fi
for event in "${events[@]}"; do
  echo "adapter_nr == $adapter" > "$instance/events/i2c/$event/filter"
  echo 1 > "$instance/events/i2c/$event/enable"
done
: > "$instance/trace"

# The program's own process alone: the subshell names itself, then becomes
# the program. An interrupt is the program's to handle; the recording is
# saved afterwards all the same.
trap ':' INT
set +e
(
  echo "$BASHPID" > "$instance/set_event_pid"
  echo 1 > "$instance/tracing_on"
  exec "$@"
)
status=$?
set -e
echo 0 > "$instance/tracing_on"
trap - INT

cat "$instance/trace" > "$output"
if [[ -n ${SUDO_UID:-} ]]; then chown "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$output"; fi
lost=0
for stats in "$instance"/per_cpu/cpu*/stats; do
  while read -r name value; do
    case $name in overrun: | dropped) lost=$((lost + ${value##* })) ;; esac
  done < "$stats"
done
recorded=$(grep -c ': i2c_' "$output" || true)
echo "record-i2c-trace: $recorded events of i2c-$adapter in $output; $1 exited with status $status" >&2
if [[ $lost -gt 0 ]]; then
  echo "record-i2c-trace: the trace lost $lost events; the recording is incomplete" >&2
  exit 3
fi
exit "$status"
