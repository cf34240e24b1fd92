#!/usr/bin/env bash
# HTTP/2 over TLS on loopback: the vornaws program against nginx, both
# serving the same 4 KiB file with the same key and certificate, each
# measured with h2load (many streams on few connections). Prints requests/s
# of both and their ratio, and the peak thread count and resident memory of
# the vornaws server process during its run.
#
#   bench/h2.sh [--requests 200000] [--clients 32] [--streams 16] [--threads 4] [--nice N]
#
# nginx and h2load (Debian packages nginx, nghttp2-client) are installed
# when missing. Everything listens on 127.0.0.1 only, on free ports, and is
# stopped at the end. Run as root, both servers and h2load run at nice -10
# (--nice changes it).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(dirname "$here")"
build_dir="$source_dir/build/bench"

requests=200000
clients=32
streams=16
threads=4
niceness=-10
while [ $# -gt 0 ]; do
  case "$1" in
    --requests) requests="$2"; shift 2 ;;
    --clients) clients="$2"; shift 2 ;;
    --streams) streams="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --nice) niceness="$2"; shift 2 ;;
    *) echo "usage: $0 [--requests N] [--clients N] [--streams N] [--threads N] [--nice N]" >&2
       exit 2 ;;
  esac
done

# ---- Tools ------------------------------------------------------------------

install_missing() {
  local missing=()
  for tool in "$@"; do
    local binary="${tool%%:*}" package="${tool#*:}"
    command -v "$binary" >/dev/null 2>&1 || [ -x "/usr/sbin/$binary" ] || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "h2: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install_missing h2load:nghttp2-client nginx:nginx openssl:openssl python3:python3 curl:curl
nginx_binary="$(command -v nginx || echo /usr/sbin/nginx)"

echo "h2: building (Release) in $build_dir"
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNA_BENCH=ON -DVORNA_TESTS=OFF \
  >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target vornaws >/dev/null

boost=()
[ "$(id -u)" -eq 0 ] && [ "$niceness" != 0 ] && boost=(nice -n "$niceness")

# ---- Scratch folder, files and servers ----------------------------------------

work="$(mktemp -d /tmp/vorna-h2-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/nginx/logs" "$work/vorna/kcstore"
# nginx's workers run as an unprivileged user, who must reach the files.
chmod 755 "$work" "$work/www"
head -c 4096 /dev/urandom >"$work/www/4k.bin"
chmod 644 "$work/www/4k.bin"

# One EC key and certificate for both, in the certificates folder under the
# numbered names the certificate tools give their files.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/vorna/kcstore/00000001.key" \
  -out "$work/vorna/kcstore/00000001.crt" 2>/dev/null

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  local port="$1"
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "h2: nothing answers on port $port" >&2
  return 1
}

maxconn=1024
keepalive_requests=100000

nginx_port="$(free_port)"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $(nproc);
error_log $work/nginx/logs/error.log warn;
pid $work/nginx/nginx.pid;
events { worker_connections $maxconn; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests $keepalive_requests;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/client_body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    ssl_certificate $work/vorna/kcstore/00000001.crt;
    ssl_certificate_key $work/vorna/kcstore/00000001.key;
    root $work/www;
  }
}
EOF
"${boost[@]}" "$nginx_binary" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

# The real program: its server process run directly (no master), from a
# configuration of its own with the connection and keep-alive limits raised,
# no console and one secure host named localhost.
vorna_port="$(free_port)"
dir="$work/vorna"
cat >"$dir/vorna.conf" <<CONF
<?xml version="1.0" encoding="UTF-8"?>
<root>
	<version>2.16.4</version>
	<console>
		<port>0</port>
	</console>
	<server>
		<parameters>
			<root>$dir</root>
			<timeout>30</timeout>
			<maxconn>$maxconn</maxconn>
			<keepalive>$keepalive_requests</keepalive>
			<opsys>
				<pidfile>$dir/vornaws.pid</pidfile>
			</opsys>
		</parameters>
		<host>
			<names>
				<name>localhost</name>
			</names>
			<path>$work/www</path>
			<secureport>$vorna_port</secureport>
			<bindip>127.0.0.1</bindip>
			<running>yes</running>
			<certificate>bench</certificate>
		</host>
	</server>
	<certificates>
		<certs>
			<cert>
				<name>bench</name>
				<file>00000001.crt</file>
				<pkey>bench-key</pkey>
			</cert>
		</certs>
		<pkeys>
			<pkey>
				<name>bench-key</name>
				<file>00000001.key</file>
			</pkey>
		</pkeys>
	</certificates>
</root>
CONF
root_option=()
[ "$(id -u)" -eq 0 ] && root_option=(--allow-root)
"${boost[@]}" "$build_dir/src/vornaws" --slave "${root_option[@]}" --root-path "$dir/" --configuration "$dir/vorna.conf" \
  >"$dir/output.txt" 2>&1 &
vorna_pid=$!
pids+=("$vorna_pid")

wait_for_port "$nginx_port"
wait_for_port "$vorna_port" || {
  cat "$dir/output.txt" >&2 || true
  exit 1
}
for port in "$vorna_port" "$nginx_port"; do
  cmp -s <(curl -sk --http2 "https://localhost:$port/4k.bin") "$work/www/4k.bin" || {
    echo "h2: the server on port $port does not serve 4k.bin over HTTP/2" >&2
    exit 1
  }
done

# ---- Runs ---------------------------------------------------------------------

# Highest thread count and resident set of a process while a file exists.
sample_peak() {
  local pid="$1" flag="$2" threads=0 rss=0
  while [ -e "$flag" ] && [ -r "/proc/$pid/status" ]; do
    local t r
    t="$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)"
    r="$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)"
    [ "${t:-0}" -gt "$threads" ] && threads="$t"
    [ "${r:-0}" -gt "$rss" ] && rss="$r"
    sleep 0.1
  done
  echo "$threads $rss"
}

# h2load's summary as "requests/s succeeded failed".
summarise() {
  python3 -c '
import re, sys
text = sys.stdin.read()
rps = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", text)
done = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed", text)
print("%.0f %s %s" % (float(rps.group(1)) if rps else 0, *(done.groups() if done else ("0", "?"))))
'
}

run_h2load() {
  local port="$1"
  "${boost[@]}" h2load -n "$requests" -c "$clients" -m "$streams" -t "$threads" "https://localhost:$port/4k.bin" |
    summarise
}

printf '\n%-8s %12s %10s %8s\n' "server" "requests/s" "succeeded" "failed"
flag="$work/sampling"
touch "$flag"
sample_peak "$vorna_pid" "$flag" >"$work/peak" &
sampler=$!
read -r v_rps v_ok v_failed < <(run_h2load "$vorna_port")
rm -f "$flag"
wait "$sampler"
read -r v_threads v_rss <"$work/peak"
printf '%-8s %12s %10s %8s\n' vorna "$v_rps" "$v_ok" "$v_failed"
read -r n_rps n_ok n_failed < <(run_h2load "$nginx_port")
printf '%-8s %12s %10s %8s\n' nginx "$n_rps" "$n_ok" "$n_failed"
python3 -c "import sys; v, n = float(sys.argv[1]), float(sys.argv[2]); print('%-8s %12.2f' % ('ratio', v / n if n else 0))" \
  "$v_rps" "$n_rps"
echo
echo "vornaws at peak: $v_threads threads, $((v_rss / 1024)) MiB resident"
echo "h2load -n $requests -c $clients -m $streams -t $threads; nice ${boost[2]:-0}; $(nproc) cores;" \
  "nginx $("$nginx_binary" -v 2>&1 | sed 's/.*\///')"
