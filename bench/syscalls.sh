#!/usr/bin/env bash
# System calls per kept-alive request and per new connection, counted by strace -c over LOW and
# HIGH requests (the difference leaves out start-up and shutdown), in all and per call.
# Usage: bench/syscalls.sh   (SERVERS picks the servers: ours, nginx; SERVER_BINARY ours)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/peers.sh
count_setup 18281

count_run() { # server requests mode output
  local pid signal=TERM
  [ "$1" = nginx ] && signal=QUIT  # its graceful stop
  ADDR=127.0.0.1:$PORT strace -f -c -o "$4" \
    $(server_command "$1" "$PORT") >/dev/null 2>&1 &
  pid=$!
  wait_port "$PORT" || { echo "$1 did not start" >&2; return 1; }
  python3 bench/client.py "$PORT" "$2" $3
  # Stop the traced server itself: strace ends with it and then writes its counts.
  kill -"$signal" "$(pgrep -P "$pid")"; wait "$pid" 2>/dev/null || true
}

for server in ${SERVERS:-ours nginx}; do
  [ "$server" = ours ] || command -v "$server" >/dev/null 2>&1 || { echo "skip $server" >&2; continue; }
  for mode in keepalive close; do
    arg=""; [ "$mode" = close ] && arg=close
    count_run "$server" "$LOW" "$arg" "$work/low"
    count_run "$server" "$HIGH" "$arg" "$work/high"
    echo "$server, $mode: system calls per request"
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
done
