#!/usr/bin/env bash
# Slow clients against the real program with its built-in limits (maxconn
# 1024, timeout 30 s): a slowloris run (request heads that never end, one
# header line every 10 s) and a slow-body run (POST bodies to a CGI script,
# one process each, a few bytes every 10 s), each of --connections slow
# connections from 127.0.0.2, while a normal client on 127.0.0.1 asks for a
# small file once a second. Prints, per run, the probes answered / sent (the
# bar: every one answered).
#
#   bench/slowclients.sh [--connections 10000] [--rate 500] [--duration 40] [--mode heads|bodies|both]
#
# The slow connections come at --rate a second, and each the server closes
# comes back at the same rate. The client is bench/slowclients.py (python3).
# Everything listens on 127.0.0.1 only, on a free port, and is stopped at
# the end; the open-file limit is raised for the client's connections.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(dirname "$here")"
build_dir="$source_dir/build/bench"

connections=10000
rate=500
duration=40
mode=both
niceness=0

bench_name=slowclients
keepalive_requests=10
source "$here/common.sh"
read_options "connections rate duration mode" "$@"

install_missing python3:python3
raise_file_limit $((connections + 1024))
configure_release
echo "$bench_name: building vornaws"
ninja -C "$build_dir" vornaws >/dev/null
make_work

echo "small" >"$work/www/index.html"
mkdir -p "$work/www/cgi-bin"
cat >"$work/www/cgi-bin/slow.sh" <<'SCRIPT'
#!/bin/sh
cat >/dev/null
printf 'Content-Type: text/plain\r\n\r\nread\n'
SCRIPT
chmod 755 "$work/www/cgi-bin" "$work/www/cgi-bin/slow.sh"
account=()
[ "$(id -u)" -eq 0 ] && account=("www-data")

write_vornaws_cgi_conf

run_mode() {
  echo "$bench_name: $1, $connections slow connections at $rate a second for $duration s"
  start_vornaws
  wait_for_port "$vorna_port" || { cat "$work/vorna/output.txt" >&2; exit 1; }
  python3 "$here/slowclients.py" --port "$vorna_port" --mode "$1" --connections "$connections" --rate "$rate" \
    --duration "$duration" --path /index.html
  echo "$bench_name: server threads at the end: $(awk '/^Threads:/ {print $2}' "/proc/$vorna_pid/status")"
  kill "$vorna_pid"
  wait "$vorna_pid" 2>/dev/null || true
}

case "$mode" in
  both) run_mode heads; run_mode bodies ;;
  *) run_mode "$mode" ;;
esac
