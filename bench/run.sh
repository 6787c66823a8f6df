#!/usr/bin/env bash
# Load benchmark: our server and peer servers, one at a time, each pinned to CPU 0 with one
# worker, wrk pinned to CPU 1, the same keep-alive load on GET /health. Prints requests per
# second, server CPU time per request, latency percentiles and resident memory, and the
# ratios of each peer to ours. Traffic goes to 127.0.0.1 only; every run is bounded in time.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
SERVER_CPU=${SERVER_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}
BIN=${SERVER_BINARY:-build/release/cmd/server/server}
PORT_BASE=${PORT_BASE:-18180}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

source bench/peers.sh
peers_setup

pids_of() { # the server's processes: the one started and its children
  local root=$1
  echo "$root" $(pgrep -P "$root" 2>/dev/null || true)
}
cpu_ticks() { local t=0; for p in $(pids_of "$1"); do
    [ -r /proc/$p/stat ] && t=$((t + $(awk '{print $14 + $15}' /proc/$p/stat))); done; echo $t; }
rss_kib() { local t=0; for p in $(pids_of "$1"); do
    [ -r /proc/$p/status ] && t=$((t + $(awk '/^VmRSS/ {print $2}' /proc/$p/status))); done; echo $t; }
wait_port() { for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }

start_ours() { ADDR=127.0.0.1:$1 taskset -c $SERVER_CPU "$BIN" >/dev/null 2>&1 & echo $!; }
start_peer() { # name port
  taskset -c $SERVER_CPU $(peer_command "$1" "$2") >/dev/null 2>&1 & echo $!; }

results=()
run_one() {
  local name=$1 port=$2 pid
  command -v "${3:-true}" >/dev/null 2>&1 || { echo "skip $name: ${3} not installed" >&2; return; }
  if [ "$name" = ours ]; then pid=$(start_ours "$port"); else pid=$(start_peer "$name" "$port"); fi
  if ! wait_port "$port"; then echo "skip $name: did not start" >&2; kill "$pid" 2>/dev/null; return; fi
  sleep 0.3
  local c0; c0=$(cpu_ticks "$pid")
  taskset -c $LOAD_CPU wrk -t1 -c"$CONNECTIONS" -d"$DURATION" --latency \
    "http://127.0.0.1:$port/health" >"$work/$name.wrk"
  local c1 rss; c1=$(cpu_ticks "$pid"); rss=$(rss_kib "$pid")
  kill -INT "$pid" 2>/dev/null || true; sleep 0.3; kill -KILL "$pid" $(pgrep -P "$pid") 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local reqs rps p50 p99 hz
  reqs=$(awk '/requests in/ {print $1}' "$work/$name.wrk")
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/$name.wrk")
  p50=$(awk '$1=="50%" {print $2}' "$work/$name.wrk")
  p99=$(awk '$1=="99%" {print $2}' "$work/$name.wrk")
  hz=$(getconf CLK_TCK)
  local us_per_req; us_per_req=$(awk -v t=$((c1 - c0)) -v hz="$hz" -v n="$reqs" 'BEGIN {printf "%.2f", t / hz * 1e6 / n}')
  results+=("$name $rps $us_per_req $p50 $p99 $rss")
}

run_one ours $PORT_BASE
run_one nginx $((PORT_BASE + 1)) nginx
run_one lighttpd $((PORT_BASE + 2)) lighttpd
run_one h2o $((PORT_BASE + 3)) h2o
run_one node $((PORT_BASE + 4)) node

printf '%-9s %12s %14s %9s %9s %9s %10s %10s\n' server req/s cpu-us/req p50 p99 rss-KiB \
  "rps/ours" "cpu/ours"
base_rps=$(echo "${results[0]}" | awk '{print $2}')
base_cpu=$(echo "${results[0]}" | awk '{print $3}')
for r in "${results[@]}"; do
  echo "$r" | awk -v br="$base_rps" -v bc="$base_cpu" \
    '{printf "%-9s %12s %14s %9s %9s %9s %10.2f %10.2f\n", $1, $2, $3, $4, $5, $6, $2 / br, $3 / bc}'
done
