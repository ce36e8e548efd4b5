# SPDX-License-Identifier: MIT
# Sourced by the updater benchmarks (they set $python): nginx as the content
# host, on a free loopback port, with a private prefix.
#
#   start_nginx PREFIX SERVE READY [LOG]
#     SERVE  what the server block serves: "root DIR;" or location lines
#     READY  a path that answers once nginx is up
#     LOG    the access-log lines (default: none)
#
# With nginx_tls set to "CERT KEY" (PEM files for localhost) it speaks https.
# Sets nginx_pid, port and url (http://127.0.0.1:PORT, or https://localhost:PORT);
# the caller stops it.
start_nginx() {
  local prefix=$1 serve=$2 ready=$3 log=${4:-"access_log off;"}
  local listen scheme=http host=127.0.0.1 cert key
  if [[ -n ${nginx_tls:-} ]]; then
    read -r cert key <<<"$nginx_tls"
    scheme=https host=localhost
  fi
  port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  listen="listen 127.0.0.1:$port;"
  if [[ $scheme == https ]]; then
    listen="listen 127.0.0.1:$port ssl; ssl_certificate $cert; ssl_certificate_key $key;"
  fi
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
    $listen
    $serve
  }
}
CONF
  nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
  nginx_pid=$!
  url="$scheme://$host:$port"
  for _ in $(seq 100); do curl -s -k -o /dev/null "$url$ready" && break; sleep 0.05; done
}
