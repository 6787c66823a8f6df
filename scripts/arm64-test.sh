#!/usr/bin/env bash
# The arm64 builds (make arm64, make package-arm64) checked on this machine under Debian's
# user-mode emulator, qemu-aarch64:
#   - each program is an aarch64 executable: static ones with no interpreter, the dynamic one
#     asking for the aarch64 loader;
#   - the end-to-end tests, built for this machine in E2E_BUILD_DIR (default build/release), run
#     against the static server with SERVER_LAUNCHER=qemu-aarch64: every one of them;
#   - the package: arm64, its dependencies those of arm64 libraries, lintian clean, and the
#     program it installs answers GET /health under the emulator (with arm64's own C and C++
#     runtime packages, as on an arm64 machine) and the static probe finds it healthy.
# Usage: scripts/arm64-test.sh [E2E_BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
e2e_build="${1:-build/release}"
static=build/arm64-static/cmd
fail() { echo "arm64-test: FAIL: $*" >&2; exit 1; }

for p in "$static/server/server" "$static/probe/probe"; do
  kind=$(file -b "$p")
  [[ $kind == *"ARM aarch64"*"statically linked"* ]] || fail "$p: $kind"
  echo "arm64-test: $p: $(stat -c %s "$p") bytes, static aarch64"
done
kind=$(file -b build/arm64/cmd/server/server)
[[ $kind == *"ARM aarch64"*"interpreter /lib/ld-linux-aarch64.so.1"* ]] ||
  fail "build/arm64/cmd/server/server: $kind"

start=$SECONDS
SERVER_BINARY="$PWD/$static/server/server" SERVER_LAUNCHER=qemu-aarch64 \
  ctest --test-dir "$e2e_build" -L e2e --output-on-failure -j1
echo "arm64-test: the end-to-end tests passed against the arm64 server under qemu-aarch64" \
  "($((SECONDS - start)) s)"

deb=$(ls build/arm64/packages/hello-service_*_arm64.deb)
[ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "$deb is not for arm64"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *"libc6 ("* && $depends != *cross* && $depends != *:arm64* ]] ||
  fail "Depends: '$depends'"
echo "arm64-test: $(basename "$deb"): $(stat -c %s "$deb") bytes; Depends: $depends"
report=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || fail "lintian: $report"
echo "arm64-test: lintian: no error, no warning"

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
port=18470
ADDR=127.0.0.1:$port qemu-aarch64 "$work/root/usr/bin/hello-service" 2>"$work/log" &
for _ in $(seq 100); do
  body=$(curl -s "http://127.0.0.1:$port/health" 2>/dev/null) && break
  sleep 0.1
done
[ "${body:-}" = '{"status":"ok"}' ] || fail "the packaged program answered '${body:-}': $(cat "$work/log")"
ADDR=127.0.0.1:$port qemu-aarch64 "$static/probe/probe" || fail "the probe found it unhealthy"
kill -TERM %1
wait %1 || fail "the packaged program did not stop with status 0"
echo "arm64-test: the packaged program answered GET /health under qemu-aarch64, the probe" \
  "found it healthy, and it stopped with status 0 on SIGTERM"
