# The peer servers as the benchmarks run them, sourced by bench/run.py, bench/instructions.sh
# and bench/syscalls.sh. peers_setup writes the two bodies into $work; peer_command NAME PORT
# writes NAME's configuration into $work and prints the command that runs it in the foreground,
# one process, one worker, answering GET /health and GET / with our bodies on 127.0.0.1:PORT.
# server_command NAME PORT does the same for ours too ($BIN); wait_port PORT waits up to 20 s
# for a listener. count_setup PORT sets up the counting scripts (instructions.sh, syscalls.sh).

peers_setup() {
  printf '{"status":"ok"}\n' >"$work/health"
  printf '{"message":"hello"}\n' >"$work/index.json"
}

peer_command() {
  local name=$1 port=$2
  case $name in
    nginx)
      cat >"$work/nginx.conf" <<CONF
worker_processes 1; master_process off; daemon off; pid $work/nginx.pid; error_log /dev/null;
events { worker_connections 16384; }
http { access_log off; keepalive_requests 1000000;
  server { listen 127.0.0.1:$port;
    location = /health { default_type "application/json; charset=utf-8"; return 200 '{"status":"ok"}\n'; }
    location / { default_type "application/json; charset=utf-8"; return 200 '{"message":"hello"}\n'; } } }
CONF
      echo nginx -c "$work/nginx.conf" -p "$work" ;;
    lighttpd)
      cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$work"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "/dev/null"
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 60
server.max-fds = 20000
server.max-connections = 16000
server.listen-backlog = 4096
index-file.names = ("index.json")
mimetype.assign = ("" => "application/json; charset=utf-8")
CONF
      echo lighttpd -D -f "$work/lighttpd.conf" ;;
    h2o)
      cat >"$work/h2o.conf" <<CONF
listen: {host: 127.0.0.1, port: $port}
num-threads: 1
max-connections: 16384
user: root
error-log: /dev/null
file.mime.settypes: {}
file.mime.setdefaulttype: "application/json; charset=utf-8"
hosts: {default: {paths: {/: {file.dir: "$work", file.index: ["index.json"]}}}}
CONF
      echo h2o -c "$work/h2o.conf" ;;
    node) echo node bench/node_server.js "$port" ;;
  esac
}

server_command() {
  if [ "$1" = ours ]; then echo "$BIN"; else peer_command "$1" "$2"; fi
}

wait_port() {
  for _ in $(seq 400); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# What the counting scripts share: LOW and HIGH requests, BIN, PORT (default $1), and $work with
# the bodies in it, removed on exit together with any server still running.
count_setup() {
  LOW=${LOW:-1000}
  HIGH=${HIGH:-6000}
  BIN=${SERVER_BINARY:-build/release/cmd/server/server}
  PORT=${PORT:-$1}
  work=$(mktemp -d)
  export work
  trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
  peers_setup
}
