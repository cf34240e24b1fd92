#!/usr/bin/env bash
# Builds an optimised vornaws and runs it in the foreground on the built-in
# default configuration, kept in var/ of the checkout (the configuration,
# the document root var/htdocs/, logs, the PID file and persistent data).
# Ctrl-C stops it. As root the server keeps root rights (--allow-root);
# set "server/parameters/opsys/sysuser" in var/vorna.conf to run it as an
# ordinary account instead.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$(pwd)
bash scripts/setup.sh

build=${BUILD_DIR:-build/release}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNA_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target vornaws

var="$checkout/var"
mkdir -p "$var/htdocs"
[ -e "$var/htdocs/index.html" ] || echo '<!DOCTYPE html><title>vornaws</title><p>vornaws is running.</p>' \
  >"$var/htdocs/index.html"

options=(--root-path "$var/" --configuration-root "$var/")
[ "$(id -u)" -eq 0 ] && options+=(--allow-root)

"$build/src/vornaws" "${options[@]}" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM

# The first host's port is known once the configuration exists and the
# server has bound its listeners (the PID file then holds its id).
pidfile="$var/log/vornaws.pid"
for _ in $(seq 1 200); do
  [ -s "$pidfile" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
port=$(python3 - "$var/vorna.conf" <<'PY' 2>/dev/null || true
import sys
import xml.etree.ElementTree as tree
port = tree.parse(sys.argv[1]).getroot().find("server/host/port")
print(port.text.strip() if port is not None and port.text else "80")
PY
)
[ -n "$port" ] && echo "run: serving $var/htdocs at http://127.0.0.1:$port/"

status=0
wait "$server" || status=$?
# A signal interrupted the first wait; the server is still shutting down.
kill -0 "$server" 2>/dev/null && { wait "$server" || status=$?; }
exit "$status"
