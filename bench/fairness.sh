#!/usr/bin/env bash
# How evenly a server serves many kept-alive connections at saturation: bench/openloop.c in a
# closed loop (RATE 0) over CONNECTIONS (default 2,000) for DURATION seconds (default 6), RUNS times
# (default 3), against each server in turn, pinned to CPU 0 and the client to CPU 1. Prints per
# run the latency percentiles, the spread of mean latency and of replies over the connections,
# and the share of replies overtaken by later requests (see bench/openloop.c).
# Usage: bench/fairness.sh [SERVER ...]   a SERVER is ours, floor, a peer of peers.sh, or the
# path of one of our server binaries (an older build, say); default: ours floor.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/peers.sh
count_setup 18282
cc -O2 -o "$work/openloop" bench/openloop.c -lm
cc -O2 -o "$work/floor" bench/floor.c
CONNECTIONS=${CONNECTIONS:-2000} DURATION=${DURATION:-6} RUNS=${RUNS:-3}
servers=("$@")
[ $# -gt 0 ] || servers=(ours floor)
ulimit -n "$(ulimit -Hn)"

for run in $(seq "$RUNS"); do
  for name in "${servers[@]}"; do
    case $name in
      ours) cmd=$BIN ;;
      floor) cmd="$work/floor $PORT" ;;
      */*) cmd=$name ;;
      *) command -v "$name" >/dev/null 2>&1 || { echo "skip $name" >&2; continue; }
         cmd=$(peer_command "$name" "$PORT") ;;
    esac
    ADDR=127.0.0.1:$PORT taskset -c 0 $cmd >/dev/null 2>&1 &
    pid=$!
    wait_port "$PORT" || { echo "$name did not start" >&2; exit 1; }
    echo "$name run $run: $(taskset -c 1 "$work/openloop" "$PORT" "$CONNECTIONS" 0 "$DURATION" |
      sed -E 's/(^| )(due|p90_ms|p999_ms|overflow|windows)=[0-9.]+//g; s/^ //')"
    kill "$pid"; wait "$pid" 2>/dev/null || true
  done
done
