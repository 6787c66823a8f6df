#!/usr/bin/env bash
# Installs the packages of tests/deploy/package-lock.json into build/manifest-check, where
# validate_api.js finds them: `npm ci` takes exactly the locked versions and checks each against
# its integrity hash, and --ignore-scripts runs none of their install scripts. Does nothing when
# an install from the same package.json and lock file has completed there.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
dest=$here/../../build/manifest-check
# Written after a complete install only (npm ci empties node_modules first).
stamp=$dest/node_modules/.installed-from-lock
if cmp -s "$here/package.json" "$dest/package.json" && cmp -s "$here/package-lock.json" "$stamp"; then
  exit 0
fi
echo "setup: installing the locked npm packages of tests/deploy into build/manifest-check" >&2
mkdir -p "$dest"
cp "$here/package.json" "$here/package-lock.json" "$dest/"
(cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
cp "$here/package-lock.json" "$stamp"
