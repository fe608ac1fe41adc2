#!/usr/bin/env bash
# Installs what building and testing need, if it is missing (Debian 12).
# Run as root, or with sudo available.
set -euo pipefail

packages=(
  cmake ninja-build g++ make libgtest-dev libgmock-dev googletest python3 util-linux passwd
  # cross builds, and their tests under user-mode emulation
  g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user
  # static analysis
  clang-tidy cppcheck
  # the package test lints the manual pages
  groff-base
  # a generic client of the STM32 bootloader, which checks the virtual board
  stm32flash
)
if [[ $# -gt 0 ]]; then packages+=("$@"); fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then as_root=(sudo); fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
