#!/usr/bin/env bash
# Runs each fuzz target for a bounded time: the request-head reader, the read buffer together
# with the head reader, and the chunked body decoder.
# Usage: scripts/fuzz.sh [BUILD_DIR]   (default build/fuzz; FUZZ_SECONDS sets the time of each
# target, default 60; FUZZ_TARGETS names fewer targets)
# The committed seeds are read, never written; what a run finds goes to BUILD_DIR.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build/fuzz}"
seconds="${FUZZ_SECONDS:-60}"
targets="${FUZZ_TARGETS:-head_reader read_buffer chunked}"

for name in $targets; do
  target="$build/lib/http/proto/${name}_fuzz"
  if [ ! -x "$target" ]; then
    echo "fuzz: $target not built; run: cmake --preset fuzz && cmake --build --preset fuzz" >&2
    exit 1
  fi
  # The read buffer's inputs are streams of request heads, like the head reader's.
  seeds="$name"
  [ "$name" = read_buffer ] && seeds=head_reader
  corpus="$build/${name}_corpus"
  artifacts="$build/${name}_artifacts"
  mkdir -p "$corpus" "$artifacts"
  echo "fuzz: ${name}_fuzz for ${seconds} s" >&2
  # A crash or a failed check makes the target exit non-zero, which fails this script.
  "$target" \
    -max_total_time="$seconds" \
    -print_final_stats=1 \
    -dict="$root/lib/http/proto/testdata/${seeds}.dict" \
    -artifact_prefix="$artifacts/" \
    "$corpus" "$root/lib/http/proto/testdata/${seeds}_corpus"
done
