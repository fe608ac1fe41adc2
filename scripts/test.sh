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

build() {
  local preset=$1 start
  start=$(date +%s)
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  timings+=("$preset build: $(elapsed "$start") s")
}

run_tests() {
  local preset=$1 start
  start=$(date +%s)
  echo "== $preset: tests"
  ctest --preset "$preset" -j "$jobs"
  timings+=("$preset tests: $(elapsed "$start") s")
}

package() {
  local preset=$1 start
  start=$(date +%s)
  cpack --preset "$preset"
  timings+=("$preset package: $(elapsed "$start") s")
}

build default
run_tests default

start=$(date +%s)
echo "== static analysis"
bash scripts/analyze.sh
timings+=("analysis: $(elapsed "$start") s")

build sanitize
run_tests sanitize

# Under emulation one long test keeps one core busy for minutes while the
# other runs out of work; the arm64 build takes that core meanwhile. The
# armhf tests' output is shown when they end.
build armhf
armhf_log=build/armhf/ctest.log
start=$(date +%s)
ctest --preset armhf -j "$jobs" >"$armhf_log" 2>&1 &
armhf_tests=$!
trap 'kill "$armhf_tests" 2>/dev/null || true' EXIT
build arm64
armhf_status=0
wait "$armhf_tests" || armhf_status=$?
echo "== armhf: tests (beside the arm64 build)"
cat "$armhf_log"
timings+=("armhf tests, beside the arm64 build: $(elapsed "$start") s")
if [[ $armhf_status -ne 0 ]]; then
  echo "== armhf tests failed"
  exit 1
fi
run_tests arm64

package armhf
package arm64

echo "== all passed in $(elapsed "$started") s"
printf '   %s\n' "${timings[@]}"
ls -l build/packages/*.deb
