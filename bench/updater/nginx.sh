# SPDX-License-Identifier: MIT
# Sourced by the updater benchmarks (they set $python): nginx as the content
# host, on a free loopback port, with a private prefix.
#
#   start_nginx PREFIX SERVE READY [LOG]
#     SERVE  what the server block serves: "root DIR;" or location lines
#     READY  a path that answers once nginx is up
#     LOG    the access-log lines (default: none)
#
# Sets nginx_pid, port and url (http://127.0.0.1:PORT); the caller stops it.
start_nginx() {
  local prefix=$1 serve=$2 ready=$3 log=${4:-"access_log off;"}
  port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  rm -rf "$prefix" && mkdir -p "$prefix/tmp"
  cat > "$prefix/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $prefix/error.log;
pid $prefix/nginx.pid;
events { worker_connections 64; }
http {
  $log
  client_body_temp_path $prefix/tmp/body;
  proxy_temp_path $prefix/tmp/proxy;
  fastcgi_temp_path $prefix/tmp/fastcgi;
  uwsgi_temp_path $prefix/tmp/uwsgi;
  scgi_temp_path $prefix/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    $serve
  }
}
CONF
  nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
  nginx_pid=$!
  url="http://127.0.0.1:$port"
  for _ in $(seq 100); do curl -s -o /dev/null "$url$ready" && break; sleep 0.05; done
}
