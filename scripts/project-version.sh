#!/usr/bin/env bash
# Prints the project's version, as CMakeLists.txt in DIR (default: this checkout) declares it.
# Usage: scripts/project-version.sh [DIR]
set -euo pipefail
dir=${1:-$(dirname "$0")/..}
sed -n 's/^project(hello_service VERSION \([0-9.]*\).*/\1/p' "$dir/CMakeLists.txt"
