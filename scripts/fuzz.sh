#!/usr/bin/env bash
# Runs each fuzz target for a bounded time: the request-head reader, the read buffer together
# with the head reader, the chunked body decoder, and the connection task on the scripted loop.
# Usage: scripts/fuzz.sh [BUILD_DIR]   (default build/fuzz; FUZZ_SECONDS sets the time of each
# target, default 60; FUZZ_TARGETS names fewer targets)
# The committed seeds are read, never written; what a run finds goes to BUILD_DIR. With
# FUZZ_RESULTS set, a line per target ("<target> passed" or "failed") is added to that file.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build/fuzz}"
seconds="${FUZZ_SECONDS:-60}"
targets="${FUZZ_TARGETS:-head_reader read_buffer chunked conn}"

for name in $targets; do
  target="$build/lib/http/proto/${name}_fuzz"
  [ -x "$target" ] || target="$build/lib/http/server/${name}_fuzz"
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
  # Seeds and a dictionary where the target has them.
  extra=()
  [ -f "$root/lib/http/proto/testdata/${seeds}.dict" ] &&
    extra+=(-dict="$root/lib/http/proto/testdata/${seeds}.dict")
  seedDir=()
  [ -d "$root/lib/http/proto/testdata/${seeds}_corpus" ] &&
    seedDir+=("$root/lib/http/proto/testdata/${seeds}_corpus")
  # A crash or a failed check makes the target exit non-zero, which fails this script.
  status=0
  "$target" \
    -max_total_time="$seconds" \
    -print_final_stats=1 \
    "${extra[@]}" \
    -artifact_prefix="$artifacts/" \
    "$corpus" "${seedDir[@]}" || status=$?
  # One line per target for the summary of `make test`, when it asks for one.
  if [ -n "${FUZZ_RESULTS:-}" ]; then
    echo "${name}_fuzz $([ "$status" -eq 0 ] && echo passed || echo failed)" >>"$FUZZ_RESULTS"
  fi
  [ "$status" -eq 0 ] || exit "$status"
done
