#!/usr/bin/env bash
# Runs the tests of the Windows build under Wine: the cross-built unit tests, then the
# end-to-end tests (a Linux program) against server.exe.
# Usage: scripts/windows-test.sh [E2E_BUILD_DIR]
#   E2E_BUILD_DIR: a Linux build whose e2e test programs are built (default build/release).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
e2e_build="${1:-build/release}"
server="$root/build/windows/cmd/server/server.exe"

export WINEPREFIX="${WINEPREFIX:-$root/build/windows/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# A console program needs neither .NET nor the browser engine: no prompt to install them.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

# One Wine session for the whole run, started here with no pipe of ours open: a session that
# a test program starts keeps that program's output open in Wine's own processes, and CTest
# would wait for it to close.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows-test: creating the Wine prefix $WINEPREFIX (once)" >&2
  wineboot --init </dev/null >/dev/null 2>&1
fi
# End the session that wineboot, or an interrupted run, may have left, and wait for it.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine cmd /c exit </dev/null >/dev/null 2>&1

# Wine now and then fails to start a program at all: it ends at once, with no output. Each test
# is a program started anew, so a test that fails is run once more, and fails only when it fails
# twice; CTest lists those that passed only the second time.
ctest --test-dir build/windows --output-on-failure -j1 --repeat until-pass:2

# The harness starts "wine server.exe". Left out: the shutdown tests, which stop the server
# with SIGTERM (Wine turns no POSIX signal but SIGINT into a console control event), the
# accept tests, which starve the server of descriptors through a POSIX resource limit, and the
# memory test, which runs the server in a Linux memory control group that Wine itself would
# not fit in (and Windows sizes the memory for heads from the machine's memory).
SERVER_BINARY="$server" SERVER_LAUNCHER=wine \
  ctest --test-dir "$e2e_build" -L e2e -E '^e2e_(shutdown|accept|memory)_test\.' \
  --output-on-failure -j1 --repeat until-pass:2

# With WINDOWS_STOP_TESTS=1, also the shutdown tests, stopping the server with SIGINT only: Wine
# turns it into Ctrl+C, and has no way to deliver the termination events.
if [ "${WINDOWS_STOP_TESTS:-0}" = 1 ]; then
  SERVER_BINARY="$server" SERVER_LAUNCHER=wine SERVER_STOP_SIGNALS=INT \
    ctest --test-dir "$e2e_build" -R '^e2e_shutdown_test\.' --output-on-failure -j1
fi
