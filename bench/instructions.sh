#!/usr/bin/env bash
# Instructions per request, counted by callgrind: repeatable whatever else the machine does.
# Each server runs under callgrind twice, once for LOW and once for HIGH requests, kept alive on
# one connection and then each on a new connection; the difference divided by HIGH - LOW leaves
# out start-up and shutdown. SERVERS picks the servers (default: ours and the peers).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/peers.sh
count_setup 18280

count_run() { # name requests mode -> total instructions
  local name=$1 n=$2 mode=$3 pid
  rm -f "$work"/cg.*
  ADDR=127.0.0.1:$PORT valgrind --tool=callgrind --trace-children=no --callgrind-out-file="$work/cg.%p" \
    $(server_command "$name" "$PORT") >/dev/null 2>&1 &
  pid=$!
  wait_port "$PORT" || { echo "$name did not start" >&2; kill "$pid"; return 1; }
  python3 bench/client.py "$PORT" "$n" $mode
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  cat "$work"/cg.* | awk '/^totals:/ {s += $2} END {print s}'
}

printf '%-9s %20s %20s\n' server instr/request instr/connection
for name in ${SERVERS:-ours nginx lighttpd h2o}; do
  [ "$name" = ours ] || command -v "$name" >/dev/null 2>&1 || { echo "skip $name" >&2; continue; }
  row=$(printf '%-9s' "$name")
  for mode in "" close; do
    lo=$(count_run "$name" "$LOW" "$mode") || continue 2
    hi=$(count_run "$name" "$HIGH" "$mode") || continue 2
    row+=$(awk -v lo="$lo" -v hi="$hi" -v d=$((HIGH - LOW)) 'BEGIN {printf " %20.0f", (hi - lo) / d}')
  done
  echo "$row"
done
