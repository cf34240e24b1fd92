#!/bin/sh
# Development bundle: the organizer's own script stores the entry; this one
# appends it, decoded, to a file of the organizer's folder in the home
# folder. Each argument is KEY="BASE64 of the value".
entries="$HOME/Library/Application Support/Orvane/helper-entries.txt"
mkdir -p "$(dirname "$entries")" || exit 1
line=""
for argument in "$@"; do
  key=${argument%%=*}
  value=${argument#*=}
  value=${value#\"}
  value=${value%\"}
  decoded=$(printf '%s' "$value" | base64 -d 2>/dev/null) || decoded="?"
  line="$line$key: $decoded | "
done
printf '%s\n' "$line" >> "$entries"
echo "stored in $entries"
