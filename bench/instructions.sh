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
printf '{"status":"ok"}\n' >"$work/health"
printf '{"message":"hello"}\n' >"$work/index.json"

wait_port() { for _ in $(seq 400); do
    (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }

cmd_ours() { echo "$BIN"; }
cmd_nginx() {
  cat >"$work/nginx.conf" <<CONF
worker_processes 1; master_process off; daemon off; pid $work/nginx.pid; error_log /dev/null;
events { worker_connections 1024; }
http { access_log off; keepalive_requests 1000000;
  server { listen 127.0.0.1:$PORT;
    location = /health { default_type "application/json; charset=utf-8"; return 200 '{"status":"ok"}\n'; } } }
CONF
  echo nginx -c "$work/nginx.conf" -p "$work"; }
cmd_lighttpd() {
  cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$work"
server.bind = "127.0.0.1"
server.port = $PORT
server.errorlog = "/dev/null"
server.max-keep-alive-requests = 1000000
mimetype.assign = ("" => "application/json; charset=utf-8")
CONF
  echo lighttpd -D -f "$work/lighttpd.conf"; }
cmd_h2o() {
  cat >"$work/h2o.conf" <<CONF
listen: {host: 127.0.0.1, port: $PORT}
num-threads: 1
user: root
error-log: /dev/null
file.mime.settypes: {}
file.mime.setdefaulttype: "application/json; charset=utf-8"
hosts: {default: {paths: {/: {file.dir: "$work"}}}}
CONF
  echo h2o -c "$work/h2o.conf"; }

count_run() { # name requests -> total instructions
  local name=$1 n=$2 pid
  rm -f "$work"/cg.*
  ADDR=127.0.0.1:$PORT valgrind --tool=callgrind --trace-children=no --callgrind-out-file="$work/cg.%p" \
    $("cmd_$name") >/dev/null 2>&1 &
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
