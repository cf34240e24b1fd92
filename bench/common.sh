# What the load comparisons share: tools, the Release build, a scratch
# folder whose servers stop with the script, free ports, nginx started from
# a configuration of its own, and the vornaws server process. The sourcing
# script sets bench_name (the prefix of its messages), source_dir,
# build_dir and niceness first.

# Reads "--name value" options into the script's variables. Each word of
# the first argument names an option and its variable ("nice:niceness"
# when they differ); anything else prints the usage and ends with status 2.
read_options() {
  local spec="$1" entry variable
  shift
  while [ $# -gt 0 ]; do
    variable=""
    for entry in $spec; do
      [ "--${entry%%:*}" = "$1" ] && variable="${entry#*:}"
    done
    if [ -z "$variable" ] || [ $# -lt 2 ]; then
      echo "usage: $0$(for entry in $spec; do printf ' [--%s V]' "${entry%%:*}"; done)" >&2
      exit 2
    fi
    printf -v "$variable" '%s' "$2"
    shift 2
  done
}

install_missing() {
  local missing=()
  for tool in "$@"; do
    local binary="${tool%%:*}" package="${tool#*:}"
    command -v "$binary" >/dev/null 2>&1 || [ -x "/usr/sbin/$binary" ] || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "$bench_name: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

configure_release() {
  echo "$bench_name: building (Release) in $build_dir"
  cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNA_BENCH=ON -DVORNA_TESTS=OFF \
    >/dev/null
}

# As root, servers and clients run at a higher priority, so that other work
# on the machine disturbs them less and all of them alike.
boost=()
set_boost() {
  [ "$(id -u)" -eq 0 ] && [ "$niceness" != 0 ] && boost=(nice -n "$niceness")
  return 0
}

# A scratch folder with www/ (readable by nginx's unprivileged workers),
# nginx/ and vorna/; every process in pids is stopped when the script ends.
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
make_work() {
  work="$(mktemp -d "/tmp/vorna-$bench_name-XXXXXX")"
  trap cleanup EXIT
  mkdir -p "$work/www" "$work/nginx/logs" "$work/vorna"
  chmod 755 "$work" "$work/www"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  local port="$1"
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$bench_name: nothing answers on port $port" >&2
  return 1
}

# nginx with one worker per core, no access log and sendfile, serving www/
# on nginx_port; the arguments are added to its server block (listen
# parameters come from $listen_options).
maxconn=1024
start_nginx() {
  nginx_binary="$(command -v nginx || echo /usr/sbin/nginx)"
  nginx_port="$(free_port)"
  local extra="" line
  for line in "$@"; do extra+="    $line"$'\n'; done
  cat >"$work/nginx/nginx.conf" <<CONF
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
    listen 127.0.0.1:$nginx_port${listen_options:-};
${extra}    root $work/www;
  }
}
CONF
  "${boost[@]}" "$nginx_binary" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  pids+=($!)
}

# h2o with one thread per core, no access log (none is configured), the
# same connection limit, serving www/ on h2o_port; with a certificate and a
# key file as arguments it speaks TLS there (and HTTP/2 by ALPN). As root
# it serves as the Debian package's unprivileged user.
start_h2o() {
  h2o_port="$(free_port)"
  mkdir -p "$work/h2o"
  local tls="" user=""
  [ $# -ge 2 ] && tls=$'\n'"  ssl:"$'\n'"    certificate-file: $1"$'\n'"    key-file: $2"$'\n'"    ocsp-update-interval: 0"
  if [ "$(id -u)" -eq 0 ] && id debian-h2o >/dev/null 2>&1; then
    user="user: debian-h2o"
    chown debian-h2o "$work/h2o"
  fi
  cat >"$work/h2o/h2o.conf" <<CONF
num-threads: $(nproc)
max-connections: $maxconn
$user
error-log: $work/h2o/error.log
listen:
  host: 127.0.0.1
  port: $h2o_port$tls
hosts:
  default:
    paths:
      /:
        file.dir: $work/www
CONF
  "${boost[@]}" h2o -c "$work/h2o/h2o.conf" >"$work/h2o/output.txt" 2>&1 &
  pids+=($!)
}

h2o_version() { h2o --version 2>/dev/null | sed -n '1s/.*version //p'; }

# The open-file limit raised as far as allowed, for runs with thousands of
# connections (each is a descriptor in the client and in the server).
raise_file_limit() {
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  [ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge "$1" ] || {
    echo "$bench_name: the open-file limit is $(ulimit -n), below the $1 the runs need" >&2
    exit 1
  }
}

# vorna/vorna.conf for the real program: the connection and keep-alive
# limits raised to nginx's, no console, no access log; the first argument is
# the <host> block, the second (may be absent) what follows <server>.
# Scripts of the written configuration run as www-data when the bench runs
# as root (the caller's account array then names it), and the server's
# scratch folder is open to them.
open_vornaws_conf_to_scripts() {
  if [ ${#account[@]} -gt 0 ]; then
    sed -i "s|<opsys>|<opsys><sysuser>www-data</sysuser><sysgroup>www-data</sysgroup>|" "$work/vorna/vorna.conf"
  fi
  chmod 777 "$work/vorna"
}

write_vornaws_conf() {
  local dir="$work/vorna"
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
$1
	</server>
${2:-}
</root>
CONF
}

# vorna/vorna.conf with one host on a free vorna_port serving www/, its
# /cgi-bin a script path, open to the scripts' account.
write_vornaws_cgi_conf() {
  vorna_port="$(free_port)"
  write_vornaws_conf "		<host>
			<path>$work/www/</path>
			<port>$vorna_port</port>
			<bindip>127.0.0.1</bindip>
			<running>yes</running>
			<scripting>
				<enabled>yes</enabled>
				<paths><path><vpath>/cgi-bin</vpath></path></paths>
			</scripting>
		</host>"
  open_vornaws_conf_to_scripts
}

# The real program's server process run directly (no master) from
# vorna/vorna.conf; its output goes to vorna/output.txt.
start_vornaws() {
  local dir="$work/vorna" root_option=()
  [ "$(id -u)" -eq 0 ] && root_option=(--allow-root)
  "${boost[@]}" "$build_dir/src/vornaws" --slave "${root_option[@]}" --root-path "$dir/" --configuration "$dir/vorna.conf" \
    >"$dir/output.txt" 2>&1 &
  vorna_pid=$!
  pids+=("$vorna_pid")
}

# Every server answers, or the script ends with what vornaws printed.
wait_for_servers() {
  wait_for_port "$nginx_port"
  [ -z "${h2o_port:-}" ] || wait_for_port "$h2o_port" || {
    cat "$work/h2o/error.log" 2>/dev/null >&2 || true
    exit 1
  }
  wait_for_port "$vorna_port" || {
    cat "$work/vorna/output.txt" 2>/dev/null >&2 || true
    exit 1
  }
}

nginx_version() { "$nginx_binary" -v 2>&1 | sed 's/.*\///'; }

# wrk's summary as "requests/s MB/s p99-ms".
wrk_summary() {
  python3 -c '
import re, sys
text = sys.stdin.read()
def number(pattern):
    m = re.search(pattern, text)
    return m.groups() if m else ("0", "")
scale = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}
size = {"B": 1 / 1048576, "KB": 1 / 1024, "MB": 1.0, "GB": 1024.0}
rps = float(number(r"Requests/sec:\s+([\d.]+)")[0])
tv, tu = number(r"Transfer/sec:\s+([\d.]+)(\w+)")
lv, lu = number(r"\n\s+99%\s+([\d.]+)(\w+)")
errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", text)
print("%.0f %.1f %.2f %s" % (rps, float(tv) * size.get(tu, 0), float(lv) * scale.get(lu, 0),
                             "errors:" + errors.group(0).replace(" ", "_") if errors else ""))
'
}
