#!/usr/bin/env bash
# Runs the request-head fuzz target for a bounded time.
# Usage: scripts/fuzz.sh [BUILD_DIR]   (default build/fuzz; FUZZ_SECONDS sets the time, default 60)
# The committed seeds are read, never written; what the run finds goes to BUILD_DIR.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build/fuzz}"
seconds="${FUZZ_SECONDS:-60}"

target="$build/lib/http/head_reader_fuzz"
if [ ! -x "$target" ]; then
  echo "fuzz: $target not built; run: cmake --preset fuzz && cmake --build --preset fuzz --target head_reader_fuzz" >&2
  exit 1
fi

corpus="$build/head_reader_corpus"
artifacts="$build/head_reader_artifacts"
mkdir -p "$corpus" "$artifacts"

# A crash or a failed check makes the target exit non-zero, which fails this script.
"$target" \
  -max_total_time="$seconds" \
  -print_final_stats=1 \
  -dict="$root/lib/http/testdata/head_reader.dict" \
  -artifact_prefix="$artifacts/" \
  "$corpus" "$root/lib/http/testdata/head_reader_corpus"
