#!/usr/bin/env bash
# Plain CMake builds, as a newcomer would make them without the presets: g++ Release (-O3),
# clang++ Release and g++ Debug, each with warnings as errors and its unit tests run.
# Usage: scripts/check-builds.sh [BUILD_ROOT]   (default build/check)
set -euo pipefail
cd "$(dirname "$0")/.."
root="${1:-build/check}"
jobs="${JOBS:-2}"

check() { # name compiler build-type
  local dir="$root/$1"
  echo "check-builds: $1 ($2, $3)" >&2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$2" -DCMAKE_BUILD_TYPE="$3" \
    -DSERVICE_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" -LE e2e --output-on-failure
}

check gcc-release g++ Release
check clang-release clang++ Release
check gcc-debug g++ Debug
