#!/usr/bin/env bash
# Every C++ source file as clang-format would write it, with the project's .clang-format; with
# --fix, rewrites them so. The files are git's (what is checked in, and what is staged), or,
# outside a git checkout (an unpacked source archive), every .cpp and .h but those under build/.
# Usage: scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) \
    -print | sed 's|^\./||' | sort)
fi
# With no file at all, clang-format would read standard input and wait.
[ ${#files[@]} -gt 0 ] || { echo "check-format: no source files found" >&2; exit 1; }
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run -Werror "${files[@]}"
  echo "check-format: ${#files[@]} files as clang-format writes them"
fi
