#!/bin/sh
# Stands in for a server process on the control pipes. Arguments after the
# two the master inserts: the console port to report, then how to behave
# ("answer", or "exit N" to end with status N at the first command).
[ "$1" = "--slave" ] && [ "$2" = "--interactive" ] || exit 9
shift 2
port=$1
mode=$2
code=$3
while IFS= read -r line; do
  [ "$mode" = "exit" ] && exit "$code"
  case "$line" in
    ARGS) echo "--slave --interactive $*" ;;
    "FD "*) if [ -e "/proc/$$/fd/${line#FD }" ]; then echo open; else echo closed; fi ;;
    START|STATUS) echo "6 1 0 1 $port 0 1 0 ${MESSAGE:-}" ;;
    LONGVERSION) echo "Vorna Web Server R4 (v 2.16.4)" ;;
    YEAR) echo "2022" ;;
    "HOST 0") echo "0 8080 3 0 0 www.example.com" ;;
    "HOST "*) echo "0 -1 4294967295 0 0 " ;;
    "GETERROR 0") printf '0 17 8 3 9\nBad port\nroot/server/host@0/port\n/etc/vorna.conf\n' ;;
    "GETERROR "*) printf -- '-1 -1 -1 0 0\n\n\n\n' ;;
    HALT) echo BYE; exit 0 ;;
    DIE) kill -9 $$ ;;
    *) echo "Unknown Command" ;;
  esac
done
