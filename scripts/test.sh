#!/usr/bin/env bash
# Every test: builds and runs the whole suite natively, under the sanitizers
# (AddressSanitizer and UndefinedBehaviorSanitizer), and for 32-bit and
# 64-bit ARM under qemu-user; runs the static analysis of the two programs;
# builds the Debian packages for both ARM targets into build/packages.
# JOBS sets the parallel jobs (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=${JOBS:-2}
timings=()
started=$(date +%s)

elapsed() { echo $(( $(date +%s) - $1 )); }

suite() {
  local preset=$1 start
  start=$(date +%s)
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  timings+=("$preset: $(elapsed "$start") s")
  echo "== $preset: passed in $(elapsed "$start") s"
}

suite default

start=$(date +%s)
echo "== static analysis"
bash scripts/analyze.sh
timings+=("analysis: $(elapsed "$start") s")

suite sanitize

for target in armhf arm64; do
  suite "$target"
  start=$(date +%s)
  cpack --preset "$target"
  timings+=("$target package: $(elapsed "$start") s")
done

echo "== all passed in $(elapsed "$started") s"
printf '   %s\n' "${timings[@]}"
ls -l build/packages/*.deb
