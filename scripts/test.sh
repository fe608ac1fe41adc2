#!/usr/bin/env bash
# Every test: builds and runs the whole suite natively and under the
# sanitizers (AddressSanitizer and UndefinedBehaviorSanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
for preset in default sanitize; do
  echo "== $preset"
  start=$(date +%s)
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  echo "== $preset: passed in $(( $(date +%s) - start )) s"
done
