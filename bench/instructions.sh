#!/usr/bin/env bash
# Instructions per request, counted by callgrind: repeatable whatever else the machine does.
# Each server runs under callgrind twice, once for LOW and once for HIGH keep-alive requests on
# one connection; the difference divided by HIGH - LOW leaves out start-up and shutdown.
set -euo pipefail
cd "$(dirname "$0")/.."
LOW=${LOW:-1000}
HIGH=${HIGH:-6000}
BIN=${SERVER_BINARY:-build/release/cmd/server/server}
PORT=${PORT:-18280}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
source bench/peers.sh
peers_setup

wait_port() { for _ in $(seq 400); do
    (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }

cmd_ours() { echo "$BIN"; }
cmd_peer() { peer_command "$1" "$PORT"; }

count_run() { # name requests -> total instructions
  local name=$1 n=$2 pid
  rm -f "$work"/cg.*
  ADDR=127.0.0.1:$PORT valgrind --tool=callgrind --trace-children=no --callgrind-out-file="$work/cg.%p" \
    $(if [ "$name" = ours ]; then cmd_ours; else cmd_peer "$name"; fi) >/dev/null 2>&1 &
  pid=$!
  wait_port "$PORT" || { echo "$name did not start" >&2; kill "$pid"; return 1; }
  python3 bench/client.py "$PORT" "$n"
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  cat "$work"/cg.* | awk '/^totals:/ {s += $2} END {print s}'
}

printf '%-9s %16s\n' server instr/request
for name in ours nginx lighttpd h2o; do
  [ "$name" = ours ] || command -v "$name" >/dev/null 2>&1 || { echo "skip $name" >&2; continue; }
  lo=$(count_run "$name" "$LOW") || continue
  hi=$(count_run "$name" "$HIGH") || continue
  awk -v n="$name" -v lo="$lo" -v hi="$hi" -v d=$((HIGH - LOW)) 'BEGIN {printf "%-9s %16.0f\n", n, (hi - lo) / d}'
done
