#!/usr/bin/env bash
# Static analysis of the two shipped programs' sources (flasher/, and
# launcher/ when it is there) with clang-tidy (.clang-tidy) and cppcheck
# (.cppcheck-suppressions). Any finding fails. Uses the compile commands of
# the default build, configured here if needed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
if [[ ! -f $build/compile_commands.json ]]; then
  cmake --preset default >/dev/null
fi

shopt -s nullglob
sources=(flasher/*.cpp launcher/*.cpp)
headers=(flasher/*.h launcher/*.h)
echo "analyze: ${#sources[@]} sources, ${#headers[@]} headers in flasher/ launcher/"

# One source per clang-tidy, JOBS of them at a time (default 2).
jobs=${JOBS:-2}
tidy() {
  # Its count of warnings in code outside the programs (the C++ library's
  # headers, which the header filter excludes) is no finding.
  clang-tidy -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option "$1" \
    2> >(grep -v '^[0-9]* warnings\? generated\.$' >&2)
}
export -f tidy
export build

status=0
echo "== clang-tidy ($(clang-tidy --version | sed -n 's/.*LLVM version //p'))"
if ! printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I '{}' bash -c 'tidy "$1"' _ '{}'; then
  status=1
fi

# Twice: with the build machine's sizes and with 32-bit ARM's (int, long
# and pointers of 32 bits), where overflows and truncations differ.
for platform in unix64 unix32; do
  echo "== cppcheck $(cppcheck --version | sed 's/Cppcheck //') --platform=$platform"
  if ! cppcheck -j "$jobs" --project="$build/compile_commands.json" \
      --file-filter='flasher/*' --file-filter='launcher/*' \
      --platform="$platform" --std=c++20 --library=posix \
      --enable=warning,style,performance,portability \
      --inline-suppr --suppressions-list=.cppcheck-suppressions \
      --error-exitcode=1 --quiet \
      --template='{file}:{line}:{column}: {severity}: {message} [{id}]'; then
    status=1
  fi
done

if [[ $status -ne 0 ]]; then
  echo "analyze: findings above"
  exit 1
fi
echo "analyze: no findings"
