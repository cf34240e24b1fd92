#!/usr/bin/env bash
# HTTP/2 over TLS on loopback: the vornaws program against nginx and h2o,
# all serving the same 4 KiB file with the same key and certificate, each
# measured with h2load (many streams on few connections). Prints requests/s
# of each and the ratios to each peer, and the peak thread count and
# resident memory of the vornaws server process during its run.
#
#   bench/h2.sh [--requests 200000] [--clients 32] [--streams 16] [--threads 4] [--nice N]
#
# nginx, h2o and h2load (Debian packages nginx, h2o, nghttp2-client) are
# installed when missing; nginx runs one worker and h2o one thread per core,
# both without an access log. Everything listens on 127.0.0.1 only, on free ports, and is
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

bench_name=h2
source "$here/common.sh"

install_missing h2load:nghttp2-client nginx:nginx h2o:h2o openssl:openssl python3:python3 curl:curl
configure_release
cmake --build "$build_dir" -j"$(nproc)" --target vornaws >/dev/null
set_boost

# ---- Scratch folder, files and servers ----------------------------------------

make_work
head -c 4096 /dev/urandom >"$work/www/4k.bin"
chmod 644 "$work/www/4k.bin"

# One EC key and certificate for both, in the certificates folder under the
# numbered names the certificate tools give their files.
mkdir -p "$work/vorna/kcstore"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/vorna/kcstore/00000001.key" \
  -out "$work/vorna/kcstore/00000001.crt" 2>/dev/null

keepalive_requests=100000
listen_options=" ssl http2"
start_nginx "ssl_certificate $work/vorna/kcstore/00000001.crt;" "ssl_certificate_key $work/vorna/kcstore/00000001.key;"
start_h2o "$work/vorna/kcstore/00000001.crt" "$work/vorna/kcstore/00000001.key"

# The real program: its server process run directly (no master), from a
# configuration of its own with the connection and keep-alive limits raised,
# no console and one secure host named localhost.
vorna_port="$(free_port)"
write_vornaws_conf "		<host>
			<names>
				<name>localhost</name>
			</names>
			<path>$work/www</path>
			<secureport>$vorna_port</secureport>
			<bindip>127.0.0.1</bindip>
			<running>yes</running>
			<certificate>bench</certificate>
		</host>" "	<certificates>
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
	</certificates>"
start_vornaws
wait_for_servers
for port in "$vorna_port" "$nginx_port" "$h2o_port"; do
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
read -r h_rps h_ok h_failed < <(run_h2load "$h2o_port")
printf '%-8s %12s %10s %8s\n' h2o "$h_rps" "$h_ok" "$h_failed"
for peer in "nginx $n_rps" "h2o $h_rps"; do
  python3 -c "import sys; v, n = float(sys.argv[1]), float(sys.argv[3]); print('%-8s %12.2f' % ('/' + sys.argv[2], v / n if n else 0))" \
    "$v_rps" $peer
done
echo
echo "vornaws at peak: $v_threads threads, $((v_rss / 1024)) MiB resident"
echo "h2load -n $requests -c $clients -m $streams -t $threads; nice ${boost[2]:-0}; $(nproc) cores; nginx $(nginx_version);" \
  "h2o $(h2o_version); load average $(cut -d' ' -f1-3 /proc/loadavg)"
