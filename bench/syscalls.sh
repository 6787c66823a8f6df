#!/usr/bin/env bash
# System calls the server makes per kept-alive request and per new connection, counted by
# strace -c over LOW and HIGH requests (the difference leaves out start-up and shutdown), in
# all and per call.
# Usage: bench/syscalls.sh   (SERVER_BINARY picks the binary)
set -euo pipefail
cd "$(dirname "$0")/.."
LOW=${LOW:-1000}
HIGH=${HIGH:-6000}
BIN=${SERVER_BINARY:-build/release/cmd/server/server}
PORT=${PORT:-18281}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

wait_port() { for _ in $(seq 400); do
    (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }

count_run() { # requests mode output
  local pid
  ADDR=127.0.0.1:$PORT strace -f -c -o "$3" "$BIN" >/dev/null 2>&1 &
  pid=$!
  wait_port "$PORT" || { echo "the server did not start" >&2; return 1; }
  python3 bench/client.py "$PORT" "$1" $2
  # Stop the traced server itself: strace ends with it and then writes its counts.
  kill -TERM "$(pgrep -P "$pid")"; wait "$pid" 2>/dev/null || true
}

for mode in keepalive close; do
  arg=""; [ "$mode" = close ] && arg=close
  count_run "$LOW" "$arg" "$work/low"
  count_run "$HIGH" "$arg" "$work/high"
  echo "$mode: system calls per request"
  # strace -c rows: % seconds usecs/call calls [errors] syscall; the errors column may be empty.
  awk -v d=$((HIGH - LOW)) '
    FNR == 1 { file++ }
    $1 ~ /^[0-9.]+$/ && NF >= 5 { calls[$NF, file] = $4 }
    $NF == "total" { calls["total", file] = $(NF-2) }
    END {
      for (k in calls) { split(k, p, SUBSEP); names[p[1]] = 1 }
      for (n in names) {
        per = (calls[n, 2] - calls[n, 1]) / d
        if (per >= 0.05 || per <= -0.05) printf "  %-16s %6.2f\n", n, per
      }
    }' "$work/low" "$work/high" | sort -k2 -rn
done
