#!/usr/bin/env bash
# Every test: builds and runs the whole suite natively, under the sanitizers
# (AddressSanitizer and UndefinedBehaviorSanitizer), and for 32-bit and
# 64-bit ARM under qemu-user; runs the static analysis of the two programs;
# builds the Debian packages for both ARM targets into build/packages.
# JOBS sets the parallel jobs (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== setting up: the packages the tests need (scripts/setup.sh test)"
bash scripts/setup.sh test

jobs=${JOBS:-2}
started=$(date +%s)
mkdir -p build
summary=$PWD/build/test-summary.txt
: >"$summary"
timings=()
elapsed() { echo $(( $(date +%s) - $1 )); }

build() {
  local preset=$1 start
  start=$(date +%s)
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  timings+=("$preset build: $(elapsed "$start") s")
}

# Runs a suite; its JUnit report gives the skipped tests' reasons, which
# CTest's own output leaves out. The suite's own time goes to $2.
ctest_suite() {
  local preset=$1 time_file=$2 start status=0
  start=$(date +%s)
  rm -rf "build/$preset/gtest-reports"
  ctest --preset "$preset" -j "$jobs" --output-junit "$PWD/build/$preset/ctest-junit.xml" ||
    status=$?
  elapsed "$start" >"$time_file"
  python3 scripts/test_summary.py "$preset" "build/$preset/ctest-junit.xml" "$summary" || true
  return "$status"
}

run_tests() {
  local preset=$1
  echo "== $preset: tests"
  ctest_suite "$preset" "build/$preset/test-time"
  timings+=("$preset tests: $(cat "build/$preset/test-time") s")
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
ctest_suite armhf build/armhf/test-time >"$armhf_log" 2>&1 &
armhf_tests=$!
trap 'kill "$armhf_tests" 2>/dev/null || true' EXIT
build arm64
armhf_status=0
wait "$armhf_tests" || armhf_status=$?
echo "== armhf: tests (run beside the arm64 build)"
cat "$armhf_log"
timings+=("armhf tests (beside the arm64 build): $(cat build/armhf/test-time) s")
if [[ $armhf_status -ne 0 ]]; then
  echo "== armhf tests failed"
  exit 1
fi
run_tests arm64

package armhf
package arm64

echo "== all passed in $(elapsed "$started") s"
echo "   suites:"
sed 's/^/   /' "$summary"
echo "   each step's own time:"
printf '   %s\n' "${timings[@]}"
ls -l build/packages/*.deb
