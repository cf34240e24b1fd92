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

# The configuration exists once the server has read (or written) it.
for _ in $(seq 1 100); do
  [ -s "$var/vorna.conf" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done

# Every running host, one line each: scheme, address to reach it at, port
# and its first name (or "-"), as the server builds them from the file.
hosts=$(python3 - "$var/vorna.conf" <<'PY' 2>/dev/null || true
import sys
import xml.etree.ElementTree as tree

def text(element, path):
    found = element.find(path)
    return found.text.strip() if found is not None and found.text else ""

def number(value):
    return int(value) if value.isdigit() else 0

for host in tree.parse(sys.argv[1]).getroot().findall("server/host"):
    if text(host, "running").lower() != "yes":
        continue
    port, secure = number(text(host, "port")), number(text(host, "secureport"))
    address = text(host, "bindip")
    address = "127.0.0.1" if address in ("", "*", "0.0.0.0") else address
    if address == "::":
        address = "[::1]"
    elif ":" in address:
        address = "[" + address + "]"
    name = next((n.text.strip() for n in host.findall("names/name") if n.text and n.text.strip()), "-")
    if port or not secure:
        print("http", address, port or 80, name)
    if secure:
        print("https", address, secure, name)
PY
)

answers() { timeout 1 bash -c "exec 3<>/dev/tcp/${1//[\[\]]/}/$2" 2>/dev/null; }

# A URL is printed once its port answers; a port that never does is named.
pending=()
while read -r scheme address port name; do
  [ -n "$scheme" ] && pending+=("$scheme $address $port $name")
done <<<"$hosts"
served=0
for _ in $(seq 1 150); do
  [ ${#pending[@]} -eq 0 ] && break
  kill -0 "$server" 2>/dev/null || break
  left=()
  for entry in "${pending[@]}"; do
    read -r scheme address port name <<<"$entry"
    if answers "$address" "$port"; then
      url="$scheme://$address:$port/"
      [ "$name" != "-" ] && url="$url (host name $name: $scheme://$name:$port/)"
      echo "run: serving $var/htdocs at $url"
      served=$((served + 1))
    else
      left+=("$entry")
    fi
  done
  pending=("${left[@]+"${left[@]}"}")
  [ ${#pending[@]} -gt 0 ] && sleep 0.1
done
for entry in "${pending[@]+"${pending[@]}"}"; do
  read -r scheme address port name <<<"$entry"
  echo "run: nothing answers on $address port $port (see the server's messages above)" >&2
done
if [ "$served" -eq 0 ]; then
  if [ -z "$hosts" ]; then
    echo "run: the configuration $var/vorna.conf has no running host" >&2
  fi
  echo "run: nothing is listening; stopping" >&2
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  exit 1
fi

status=0
wait "$server" || status=$?
# A signal interrupted the first wait; the server is still shutting down.
kill -0 "$server" 2>/dev/null && { wait "$server" || status=$?; }
exit "$status"
