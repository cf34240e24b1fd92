#!/usr/bin/env bash
# CGI load on loopback: this server against lighttpd with mod_cgi, both
# running the same small shell CGI script from the same folder, measured
# with wrk over keep-alive connections. Prints requests/s of both and the
# ratio (this server / lighttpd).
#
#   bench/cgi.sh [--duration 10s] [--threads 2] [--connections 16] [--nice N] [--repeat N]
#
# wrk and lighttpd (Debian packages) are installed when missing. Everything
# listens on 127.0.0.1 only, on free ports, and is stopped at the end. Run
# as root, both servers and wrk run at nice -10 (--nice changes it); the
# servers' workers then run as www-data.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(dirname "$here")"
build_dir="$source_dir/build/bench"

duration="10s"
threads=2
connections=16
niceness=-10
repeat=1

bench_name=cgi
keepalive_requests=10000
source "$here/common.sh"
read_options "duration threads connections nice:niceness repeat" "$@"

install_missing wrk:wrk lighttpd:lighttpd python3:python3 curl:curl
configure_release
echo "$bench_name: building vornaws"
ninja -C "$build_dir" vornaws >/dev/null
set_boost
make_work

# The script both servers run: a head and one line, as small CGI answers go.
mkdir -p "$work/www/cgi-bin"
cat >"$work/www/cgi-bin/hello.sh" <<'SCRIPT'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\nhello from %s\n' "$SERVER_SOFTWARE"
SCRIPT
chmod 755 "$work/www/cgi-bin" "$work/www/cgi-bin/hello.sh"
account=()
[ "$(id -u)" -eq 0 ] && account=("www-data")

# lighttpd: one process, mod_cgi running the file itself.
lighttpd_port="$(free_port)"
mkdir -p "$work/lighttpd"
cat >"$work/lighttpd/lighttpd.conf" <<CONF
server.modules = ( "mod_cgi" )
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $lighttpd_port
server.errorlog = "$work/lighttpd/error.log"
server.max-keep-alive-requests = $keepalive_requests
server.max-connections = 1024
$( [ ${#account[@]} -gt 0 ] && echo "server.username = \"www-data\"" && echo "server.groupname = \"www-data\"" )
cgi.assign = ( ".sh" => "" )
CONF
chmod 777 "$work/lighttpd"
"${boost[@]}" /usr/sbin/lighttpd -D -f "$work/lighttpd/lighttpd.conf" &
pids+=($!)

# vornaws: the same folder as its document root, /cgi-bin a script path.
write_vornaws_cgi_conf
start_vornaws
wait_for_port "$lighttpd_port"
wait_for_port "$vorna_port" || { cat "$work/vorna/output.txt" >&2; exit 1; }

for server in lighttpd vornaws; do
  [ "$server" = lighttpd ] && port="$lighttpd_port" || port="$vorna_port"
  answer="$(curl -sS --max-time 10 "http://127.0.0.1:$port/cgi-bin/hello.sh")"
  case "$answer" in
    hello*) ;;
    *) echo "$bench_name: $server answers: $answer" >&2; exit 1 ;;
  esac
done

measure() {
  local port="$1"
  "${boost[@]}" wrk -t"$threads" -c"$connections" -d"$duration" "http://127.0.0.1:$port/cgi-bin/hello.sh" |
    awk '/Requests\/sec/ { print $2 }'
}

echo "$bench_name: wrk -t$threads -c$connections -d$duration, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %14s %14s %8s\n' run lighttpd vornaws ratio
for run in $(seq 1 "$repeat"); do
  lighttpd_rate="$(measure "$lighttpd_port")"
  vorna_rate="$(measure "$vorna_port")"
  ratio="$(awk -v a="$vorna_rate" -v b="$lighttpd_rate" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  printf '%-8s %14s %14s %8s\n' "$run" "$lighttpd_rate" "$vorna_rate" "$ratio"
done
