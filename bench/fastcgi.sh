#!/usr/bin/env bash
# PHP over FastCGI on loopback: this server with its own pool of php-cgi
# processes against nginx with php-fpm, both running the same small PHP page
# from the same folder, measured with wrk over keep-alive connections.
# Prints requests/s of both and the ratio (this server / nginx + php-fpm).
#
#   bench/fastcgi.sh [--duration 10s] [--threads 2] [--connections 32] [--workers 32] [--children 0]
#                    [--environment service|inherited] [--nice N] [--repeat N]
#
# wrk, nginx and php-fpm (Debian packages) are installed when missing; php-cgi
# comes with scripts/setup.sh. Both sides get the same number of PHP workers
# (--workers): php-fpm a static pool of that many children, this server up to
# that many php-cgi processes; neither recycles its workers. With
# --children N each php-cgi process is a master that forks N workers on its
# one socket (PHP_FCGI_CHILDREN), as php-fpm's children share its socket, and
# the pool runs workers / N of them. vornaws starts with the environment a
# service manager gives a daemon (PATH and LANG), not this shell's: every
# request's CGI environment holds the server's whole environment, and its
# php-cgi processes inherit it too, while php-fpm clears its workers'
# (clear_env); --environment inherited keeps this shell's. Everything
# listens on 127.0.0.1 or a Unix-domain socket of the scratch folder, and is
# stopped at the end. Run as root, servers and wrk run at nice -10 (--nice
# changes it); the servers' workers then run as www-data.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(dirname "$here")"
build_dir="$source_dir/build/bench"

duration="10s"
threads=2
connections=32
workers=32
niceness=-10
repeat=1
children=0
environment=service

bench_name=fastcgi
keepalive_requests=10000
source "$here/common.sh"
read_options "duration threads connections workers children environment nice:niceness repeat" "$@"
case "$environment" in
  service | inherited) ;;
  *) echo "$bench_name: --environment is service or inherited" >&2; exit 2 ;;
esac

php_fpm_binary() { ls /usr/sbin/php-fpm* 2>/dev/null | head -n 1; }
install_missing wrk:wrk nginx:nginx php-cgi:php-cgi python3:python3 curl:curl
[ -n "$(php_fpm_binary)" ] || install_missing php-fpm-missing:php-fpm
php_fpm="$(php_fpm_binary)"
configure_release
echo "$bench_name: building vornaws"
ninja -C "$build_dir" vornaws >/dev/null
set_boost
make_work

# The page both run: a few lines of PHP, as a small dynamic page goes.
cat >"$work/www/page.php" <<'PAGE'
<?php
$items = ['alpha', 'beta', 'gamma'];
echo "<html><body><ul>\n";
foreach ($items as $item) echo '<li>', htmlspecialchars($item), "</li>\n";
echo '</ul><p>', $_SERVER['REQUEST_METHOD'], ' ', date('Y'), "</p></body></html>\n";
PAGE
chmod 644 "$work/www/page.php"
account=()
[ "$(id -u)" -eq 0 ] && account=("www-data")

# php-fpm: a static pool on a Unix-domain socket of the scratch folder.
mkdir -p "$work/fpm"
chmod 777 "$work/fpm"
cat >"$work/fpm/php-fpm.conf" <<CONF
[global]
pid = $work/fpm/php-fpm.pid
error_log = $work/fpm/error.log
daemonize = no
[bench]
listen = $work/fpm/php.sock
listen.mode = 0666
$( [ ${#account[@]} -gt 0 ] && echo "user = www-data" && echo "group = www-data" )
pm = static
pm.max_children = $workers
pm.max_requests = 0
CONF
"${boost[@]}" "$php_fpm" --nodaemonize --fpm-config "$work/fpm/php-fpm.conf" &
pids+=($!)

# nginx: one worker per core, PHP to php-fpm, as Debian's snippet does it.
start_nginx "location ~ \\.php\$ {" \
  "  fastcgi_pass unix:$work/fpm/php.sock;" \
  "  include /etc/nginx/fastcgi_params;" \
  "  fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;" \
  "}"

# vornaws: php-cgi processes of its own on Unix-domain sockets, as many as
# php-fpm has children, never recycled (PHP_FCGI_MAX_REQUESTS 0, like
# php-fpm's pm.max_requests).
processes="$workers"
children_variable=""
if [ "$children" -gt 0 ]; then
  processes=$(((workers + children - 1) / children))
  children_variable="<var><name>PHP_FCGI_CHILDREN</name><value>$children</value></var>"
fi
vorna_port="$(free_port)"
write_vornaws_conf "		<host>
			<path>$work/www/</path>
			<port>$vorna_port</port>
			<bindip>127.0.0.1</bindip>
			<running>yes</running>
			<scripting>
				<enabled>yes</enabled>
				<environment><var><name>PHP_FCGI_MAX_REQUESTS</name><value>0</value></var>$children_variable</environment>
				<interpreters>
					<interpreter>
						<file>$(command -v php-cgi)</file>
						<type>1</type>
						<interface>1</interface>
						<maxprocesses>$processes</maxprocesses>
						<conservativetimeout>10</conservativetimeout>
						<ext>php</ext>
						<updatepaths>yes</updatepaths>
					</interpreter>
				</interpreters>
			</scripting>
		</host>"
open_vornaws_conf_to_scripts
started_as=("${boost[@]}")
[ "$environment" = service ] &&
  boost=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG="${LANG:-C.UTF-8}" "${boost[@]}")
start_vornaws
boost=("${started_as[@]}")
wait_for_servers

for server in nginx vornaws; do
  [ "$server" = nginx ] && port="$nginx_port" || port="$vorna_port"
  answer="$(curl -sS --max-time 10 "http://127.0.0.1:$port/page.php")"
  case "$answer" in
    *"<li>gamma</li>"*) ;;
    *) echo "$bench_name: $server answers: $answer" >&2; exit 1 ;;
  esac
done

measure() {
  local port="$1"
  "${boost[@]}" wrk -t"$threads" -c"$connections" -d"$duration" "http://127.0.0.1:$port/page.php" |
    awk '/Requests\/sec/ { rate = $2 } /Non-2xx|Socket errors/ { errors = errors " [" $0 "]" }
         END { print rate errors }'
}

# One short run each first: both sides start their workers.
measure "$nginx_port" >/dev/null
measure "$vorna_port" >/dev/null

echo "$bench_name: wrk -t$threads -c$connections -d$duration, $workers PHP workers each" \
  "(vornaws: $processes php-cgi processes$([ "$children" -gt 0 ] && echo " of $children children each")," \
  "$environment environment), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %20s %20s %8s\n' run nginx+php-fpm vornaws+php-cgi ratio
for run in $(seq 1 "$repeat"); do
  nginx_rate="$(measure "$nginx_port")"
  vorna_rate="$(measure "$vorna_port")"
  ratio="$(awk -v a="${vorna_rate%% *}" -v b="${nginx_rate%% *}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  printf '%-8s %20s %20s %8s\n' "$run" "$nginx_rate" "$vorna_rate" "$ratio"
done
