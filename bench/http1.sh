#!/usr/bin/env bash
# HTTP/1.1 static-file load on loopback: this server against nginx and h2o,
# all serving the same two files (4 KiB and 1 MiB) from the same folder, each
# measured with wrk over keep-alive connections and with "Connection: close",
# and the 4 KiB file over many keep-alive connections at once (wrk -c5000).
# Prints requests/s, throughput and p99 latency per run and the ratios to
# each peer.
#
#   bench/http1.sh [--server driver|vornaws] [--duration 10s] [--threads 2] [--connections 64] [--nice N]
#                  [--file 4k.bin|1m.bin] [--mode keepalive|close|many] [--repeat N] [--modules yes|no]
#                  [--many 5000]
#
# --file and --mode run one file or one mode only ("many" is the 4 KiB file
# over --many keep-alive connections); --repeat runs each case N times, the
# servers alternating.
#
# With vornaws (and unless --modules no) two module cases follow: the 4 KiB
# file over keep-alive from a host with the combined access log on, against
# the same program's host without a log (the bar: at least 0.85 of it); and
# a 64 KiB HTML page compressed per request (gzip level 6, text types) by
# both servers, nginx with "gzip on" at the same level.
#
# "driver" is bench/http_server.cpp (one host on the engine's public API);
# "vornaws" is the real program, configured from a file of its own. The
# default is vornaws when the build has it, else the driver. wrk, nginx and
# h2o (Debian packages) are installed when missing; nginx runs one worker and
# h2o one thread per core, both without an access log. The open-file limit
# is raised for the many-connection case. Everything listens on
# 127.0.0.1 only, on free ports, and is stopped at the end. Run as root,
# both servers and wrk run at nice -10 (--nice changes it), so that other
# work on the machine disturbs them less and all of them alike.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(dirname "$here")"
build_dir="$source_dir/build/bench"

server_kind=""
duration="10s"
threads=2
connections=64
niceness=-10
files=(4k.bin 1m.bin)
modes=(keepalive close many)
repeat=1
module_cases=yes
many=5000
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server_kind="$2"; shift 2 ;;
    --server=*) server_kind="${1#*=}"; shift ;;
    --duration) duration="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --nice) niceness="$2"; shift 2 ;;
    --file) files=("$2"); shift 2 ;;
    --mode) modes=("$2"); shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --modules) module_cases="$2"; shift 2 ;;
    --many) many="$2"; shift 2 ;;
    *) echo "usage: $0 [--server driver|vornaws] [--duration 10s] [--threads N] [--connections N] [--nice N]" \
            "[--file 4k.bin|1m.bin] [--mode keepalive|close|many] [--repeat N] [--modules yes|no] [--many N]" >&2
       exit 2 ;;
  esac
done

# ---- Tools ------------------------------------------------------------------

bench_name=http1
source "$here/common.sh"

install_missing wrk:wrk nginx:nginx h2o:h2o python3:python3 curl:curl
configure_release
targets=(vorna_bench_http)
has_program=0
if grep -q '^build vornaws:\|^build src/vornaws:' "$build_dir/build.ninja" 2>/dev/null; then
  has_program=1
  targets+=(vornaws)
fi
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}" >/dev/null
if [ -z "$server_kind" ]; then
  server_kind=driver
  [ "$has_program" = 1 ] && server_kind=vornaws
fi
if [ "$server_kind" = vornaws ] && [ "$has_program" != 1 ]; then
  echo "http1: this tree has no vornaws program yet; use --server driver" >&2
  exit 1
fi
set_boost
# Every server takes all the connections of the many-connection case, and
# each is a descriptor in wrk and in the server.
maxconn=$((many + 1024))
raise_file_limit $((2 * many + 1024))

# ---- Scratch folder, files and servers ----------------------------------------

make_work
head -c 4096 /dev/urandom >"$work/www/4k.bin"
head -c 1048576 /dev/urandom >"$work/www/1m.bin"
# A page of 64 KiB that compresses as HTML does (about 5:1), not as one
# repeated line would.
python3 - "$work/www/page.html" <<'PAGE'
import random, sys
random.seed(7)
words = ("the of and to in is for on that with as by this are from at be or an it was which not can your "
         "server request response header body file page link table form input value name section list item").split()
out = ["<!DOCTYPE html><html><head><title>Bench page</title></head><body>"]
size = 0
while size < 65536 - 200:
    line = "<p class=\"c%d\"><a href=\"/doc/%d.html\">%s</a> %s.</p>\n" % (
        random.randrange(20), random.randrange(10000), random.choice(words),
        " ".join(random.choice(words) for _ in range(random.randrange(6, 16))))
    out.append(line)
    size += len(line)
out.append("</body></html>\n")
text = "".join(out)
open(sys.argv[1], "w").write(text + " " * (65536 - len(text)))
PAGE
chmod 644 "$work/www/"*

keepalive_requests=10000
# gzip takes the HTML page alone (its default types): wrk asks the static-file
# runs for no coding.
start_nginx "types { text/html html; application/octet-stream bin; }" "gzip on;" "gzip_comp_level 6;" "gzip_min_length 0;"
start_h2o

# The real program: its server process run directly (no master), serving
# the folder on the port; the module cases' hosts serve it on ports of their
# own: one with the combined access log, one compressing text types.
vornaws_host() {
  echo "		<host>
			<names></names>
			<path>$work/www</path>
			<port>$1</port>
			<bindip>127.0.0.1</bindip>
			<running>yes</running>
			$2
		</host>"
}

configure_vornaws() {
  write_vornaws_conf "$(vornaws_host "$1" "")
$(vornaws_host "$2" "<log><file>$work/vorna/access.log</file><format>.combined</format></log>")
$(vornaws_host "$3" "<compress><level>6</level><scope><allow><path>/</path></allow></scope><mimes><allow><mime>text/*</mime></allow></mimes></compress>")"
}

vorna_port="$(free_port)"
logging_port="$(free_port)"
compress_port="$(free_port)"
case "$server_kind" in
  driver)
    "${boost[@]}" "$build_dir/bench/vorna_bench_http" "$vorna_port" "$work/www" "$maxconn" "$keepalive_requests" &
    pids+=($!)
    ;;
  vornaws)
    configure_vornaws "$vorna_port" "$logging_port" "$compress_port"
    start_vornaws
    ;;
  *)
    echo "http1: unknown server kind $server_kind" >&2
    exit 2
    ;;
esac

wait_for_servers
for port in "$vorna_port" "$nginx_port" "$h2o_port"; do
  for file in 4k.bin 1m.bin; do
    cmp -s <(curl -s "http://127.0.0.1:$port/$file") "$work/www/$file" || {
      echo "http1: the server on port $port does not serve $file" >&2
      exit 1
    }
  done
done

# ---- Runs ---------------------------------------------------------------------

run_wrk() {
  local port="$1" path="$2" mode="$3"
  local header=() clients="$connections"
  [ "$mode" = close ] && header=(-H "Connection: close")
  [ "$mode" = gzip ] && header=(-H "Accept-Encoding: gzip")
  [ "$mode" = many ] && clients="$many"
  "${boost[@]}" wrk -t"$threads" -c"$clients" -d"$duration" --latency "${header[@]}" "http://127.0.0.1:$port$path" |
    wrk_summary
}

# One run of each server on one file and mode, in the order given (names
# and ports alternating in the arguments), then the first one's ratio to
# each of the others.
declare -A result
run_servers() {
  local path="$1" mode="$2" first="$3" who port rps mbps p99 note
  shift 2
  local -a names=()
  while [ $# -ge 2 ]; do
    who="$1" port="$2"
    shift 2
    names+=("$who")
    read -r rps mbps p99 note < <(run_wrk "$port" "$path" "$mode")
    result["$who"]="$rps $mbps"
    printf '%-16s %-8s %12s %10s %10s %s\n' "${path#/} $mode" "$who" "$rps" "$mbps" "$p99" "${note:-}"
  done
  for who in "${names[@]:1}"; do
    # The first's requests/s and MB/s, then the other's.
    python3 -c "import sys; r, t = (float(a) / float(b) if float(b) else 0 for a, b in ((sys.argv[1], sys.argv[3]), (sys.argv[2], sys.argv[4])));
print('%-16s %-8s %12.2f %10.2f' % (sys.argv[5], sys.argv[6], r, t))" ${result[$first]} ${result[$who]} \
      "${path#/} $mode" "/$who"
  done
}

run_case() { run_servers "$1" "$2" vorna "$vorna_port" nginx "$nginx_port" h2o "$h2o_port"; }

printf '\n%-16s %-8s %12s %10s %10s\n' "run" "server" "requests/s" "MB/s" "p99 ms"
for file in "${files[@]}"; do
  for mode in "${modes[@]}"; do
    # Many connections at once ask for the small file only.
    [ "$mode" = many ] && [ "$file" != 4k.bin ] && continue
    for _ in $(seq 1 "$repeat"); do run_case "/$file" "$mode"; done
  done
done

if [ "$server_kind" = vornaws ] && [ "$module_cases" = yes ]; then
  cmp -s <(curl -s --compressed "http://127.0.0.1:$compress_port/page.html") "$work/www/page.html" &&
    [ -n "$(curl -s -o /dev/null -D - -H 'Accept-Encoding: gzip' "http://127.0.0.1:$compress_port/page.html" |
      grep -i '^content-encoding: gzip')" ] || {
    echo "http1: the compressing host does not serve page.html compressed" >&2
    exit 1
  }
  echo
  echo "Access log: the combined log on against no log, same program and run (bar: ratio >= 0.85)"
  for _ in $(seq 1 "$repeat"); do
    run_servers /4k.bin keepalive logged "$logging_port" unlogged "$vorna_port"
    python3 -c "import sys; r = float(sys.argv[1]) / float(sys.argv[2]) if float(sys.argv[2]) else 0;
print('%-16s %-8s %12s' % ('4k.bin log', 'bar', 'holds' if r >= 0.85 else 'MISSED'))" \
      "${result[logged]%% *}" "${result[unlogged]%% *}"
  done
  echo
  echo "Compression: a 64 KiB HTML page gzipped per request at level 6 (nginx: gzip on, gzip_comp_level 6)"
  for _ in $(seq 1 "$repeat"); do run_servers /page.html gzip vorna "$compress_port" nginx "$nginx_port"; done
  echo "compressed sizes: vorna $(curl -s -H 'Accept-Encoding: gzip' "http://127.0.0.1:$compress_port/page.html" | wc -c)" \
    "nginx $(curl -s -H 'Accept-Encoding: gzip' "http://127.0.0.1:$nginx_port/page.html" | wc -c) bytes of 65536"
fi
echo
echo "server: $server_kind; wrk -t$threads -c$connections (many: -c$many) -d$duration; nice ${boost[2]:-0};" \
  "$(nproc) cores; nginx $(nginx_version); h2o $(h2o_version); load average $(cut -d' ' -f1-3 /proc/loadavg)"
