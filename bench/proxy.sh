#!/usr/bin/env bash
# Reverse proxy load on loopback: wrk fetches a 4 KiB file through this
# server's reverse proxy and through nginx as a reverse proxy, both in front
# of the same static upstream (an nginx of its own), over keep-alive client
# connections. Prints requests/s, throughput and p99 latency of both proxies
# and their ratio.
#
#   bench/proxy.sh [--duration 10s] [--threads 2] [--connections 64] [--nice N] [--repeat N]
#
# --repeat runs the case N times, the two proxies alternating. Both proxies
# keep their upstream connections open between requests (nginx with an
# upstream keepalive pool as large as the client connections). wrk and
# nginx (Debian packages) are installed when missing. Everything listens on
# 127.0.0.1 only, on free ports, and is stopped at the end. Run as root,
# servers and wrk run at nice -10 (--nice changes it).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(dirname "$here")"
build_dir="$source_dir/build/bench"

duration="10s"
threads=2
connections=64
niceness=-10
repeat=1

bench_name=proxy
source "$here/common.sh"
read_options "duration threads connections nice:niceness repeat" "$@"

install_missing wrk:wrk nginx:nginx python3:python3 curl:curl
configure_release
cmake --build "$build_dir" -j"$(nproc)" --target vornaws >/dev/null
set_boost

# ---- Scratch folder, upstream and proxies ----------------------------------------

make_work
head -c 4096 /dev/urandom >"$work/www/4k.bin"
chmod 644 "$work/www/4k.bin"

# The static upstream both proxies stand in front of.
keepalive_requests=10000
start_nginx
upstream_port="$nginx_port"

# nginx as the proxy, from a prefix of its own.
start_nginx_proxy() {
  local dir="$work/nginx-proxy"
  mkdir -p "$dir/logs"
  nginx_proxy_port="$(free_port)"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $(nproc);
error_log $dir/logs/error.log warn;
pid $dir/nginx.pid;
events { worker_connections $maxconn; }
http {
  access_log off;
  keepalive_requests $keepalive_requests;
  client_body_temp_path $dir/client_body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  upstream static_upstream {
    server 127.0.0.1:$upstream_port;
    keepalive $connections;
  }
  server {
    listen 127.0.0.1:$nginx_proxy_port;
    location / {
      proxy_pass http://static_upstream;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
CONF
  "${boost[@]}" "$nginx_binary" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  pids+=($!)
}
start_nginx_proxy

# This server as the proxy: one host whose whole URL space goes upstream.
vorna_port="$(free_port)"
write_vornaws_conf "		<host>
			<names></names>
			<path>$work/www</path>
			<port>$vorna_port</port>
			<bindip>127.0.0.1</bindip>
			<running>yes</running>
			<id>1</id>
			<revproxy>
				<rules>
					<rule>
						<localpath>/</localpath>
						<remotepath>/</remotepath>
						<remoteip>127.0.0.1</remoteip>
						<remoteport>$upstream_port</remoteport>
					</rule>
				</rules>
			</revproxy>
		</host>"
start_vornaws

wait_for_port "$upstream_port"
wait_for_port "$nginx_proxy_port"
wait_for_servers
for port in "$vorna_port" "$nginx_proxy_port"; do
  cmp -s <(curl -s "http://127.0.0.1:$port/4k.bin") "$work/www/4k.bin" || {
    echo "proxy: the proxy on port $port does not relay 4k.bin" >&2
    exit 1
  }
done

# ---- Runs ---------------------------------------------------------------------------

declare -A result
run_case() {
  local who port rps mbps p99 note
  for who in vorna nginx; do
    port="$vorna_port"
    [ "$who" = nginx ] && port="$nginx_proxy_port"
    read -r rps mbps p99 note < <("${boost[@]}" wrk -t"$threads" -c"$connections" -d"$duration" --latency \
      "http://127.0.0.1:$port/4k.bin" | wrk_summary)
    result["$who"]="$rps"
    printf '%-16s %-8s %12s %10s %10s %s\n' "4k.bin proxied" "$who" "$rps" "$mbps" "$p99" "${note:-}"
  done
  python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print('%-16s %-8s %12.2f' % ('4k.bin proxied', 'ratio', a / b if b else 0))" \
    "${result[vorna]}" "${result[nginx]}"
}

printf '\n%-16s %-8s %12s %10s %10s\n' "run" "proxy" "requests/s" "MB/s" "p99 ms"
for _ in $(seq 1 "$repeat"); do run_case; done
echo
echo "wrk -t$threads -c$connections -d$duration; nice ${boost[2]:-0}; $(nproc) cores; nginx $(nginx_version); upstream: nginx static"
