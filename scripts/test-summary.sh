#!/usr/bin/env bash
# The line `make test` ends with: every test of its stages, summed from what CTest wrote of each
# (JUnit files, one per stage) and the fuzz targets' results (fuzz.txt, a line per target).
# Usage: scripts/test-summary.sh [RESULTS_DIR]   (default build/test-results)
set -euo pipefail
dir="${1:-build/test-results}"
passed=0 failed=0 skipped=0 stages=()
for f in "$dir"/*.xml; do
  [ -e "$f" ] || continue
  stages+=("$(basename "$f" .xml)")
  # CTest marks each test case run, fail, notrun (skipped by the test) or disabled.
  passed=$((passed + $(grep -c 'status="run"' "$f" || true)))
  failed=$((failed + $(grep -c 'status="fail"' "$f" || true)))
  skipped=$((skipped + $(grep -cE 'status="(notrun|disabled)"' "$f" || true)))
done
if [ -f "$dir/fuzz.txt" ]; then
  stages+=(fuzz)
  passed=$((passed + $(grep -c ' passed$' "$dir/fuzz.txt" || true)))
  failed=$((failed + $(grep -c ' failed$' "$dir/fuzz.txt" || true)))
fi
echo "make test: $passed passed, $failed failed, $skipped skipped (${stages[*]:-no stage ran})"
[ "$failed" -eq 0 ]
