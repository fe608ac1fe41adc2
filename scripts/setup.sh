#!/usr/bin/env bash
# Installs what is missing (Debian 12), for one of two jobs:
#   setup.sh demo   what the demo needs: a native build of the flasher and
#                   the virtual board
#   setup.sh test   everything the test command needs (the default): the
#                   demo's packages, the cross builds and their emulator, the
#                   static analysis and the tools the tests run
# Extra package names after the job are installed as well.
# Run as root, or with sudo available.
set -euo pipefail

job=${1:-test}
if [[ $# -gt 0 ]]; then shift; fi

demo_packages=(
  cmake ninja-build g++ libgtest-dev libgmock-dev
  # the flasher's report (JSON), header-only
  nlohmann-json3-dev
  # makes the demo's sample image
  python3
)
test_packages=(
  make googletest util-linux passwd
  # cross builds, and their tests under user-mode emulation
  g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user
  # a real Cortex-M image for the tests of the image check
  gcc-arm-none-eabi binutils-arm-none-eabi
  # static analysis
  clang-tidy cppcheck
  # the package test lints the manual pages, and the package with Debian's checker
  groff-base lintian
  # routes the launcher tests plant payloads on: localedef's sources, less,
  # and git, perl, dbus-send and sensible-editor as programs the script
  # starts (sensible-utils is only recommended by what is installed here)
  locales less git perl dbus-bin sensible-utils
  # a generic client of the STM32 bootloader, and i2cdetect, which check the
  # virtual board
  stm32flash i2c-tools
  # the fleet's role and playbook: linted, and run over SSH against a test
  # fleet (the tests start sshd processes of their own, never the system's)
  ansible-core ansible-lint openssh-server
)

case $job in
  demo) packages=("${demo_packages[@]}") ;;
  test) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: setup.sh [demo|test] [package...]" >&2; exit 2 ;;
esac
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
  echo "setup ($job): every package is installed"
  exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then as_root=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
echo "setup ($job): installing ${missing[*]} and what they depend on"
echo "setup ($job): reading the package lists (apt-get update)"
"${as_root[@]}" apt-get update -qq
# One line per package as it is set up, so a long install shows it is moving.
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" |
  { grep --line-buffered -E '^([0-9]+ upgraded|Need to get|After this operation|Setting up)' || true; } |
  sed -u "s/^/setup ($job): /"
echo "setup ($job): done"
