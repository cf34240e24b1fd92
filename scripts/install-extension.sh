#!/usr/bin/env bash
# Registers the page-capture extension's native-messaging host with
# Chromium, Google Chrome and Firefox for the current user, and tells how
# to load the extension itself (apps/safari-extension/browser).
#   scripts/install-extension.sh [HOST_PROGRAM]
# Without a program, an optimised host is built and registered from
# build/release (BUILD_DIR changes it).
set -euo pipefail
cd "$(dirname "$0")/.."
extension=$PWD/apps/safari-extension/browser
host_name=org.vornaws.orvane_extension

if [ $# -gt 0 ]; then
  host=$(realpath "$1")
else
  build=${BUILD_DIR:-build/release}
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNA_TESTS=OFF "${launcher[@]}" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target orvane-extension-host
  host=$(realpath "$build/apps/orvane-extension-host")
fi
[ -x "$host" ] || { echo "install-extension.sh: $host is not a program" >&2; exit 1; }

# The extension's fixed ids: Firefox's is written in the manifest;
# Chromium's is derived from the manifest's public key (the first 32 hex
# digits of its SHA-256, written with the letters a to p).
read -r chromium_id firefox_id < <(python3 - "$extension/manifest.json" <<'PY'
import base64, hashlib, json, sys
manifest = json.load(open(sys.argv[1]))
digest = hashlib.sha256(base64.b64decode(manifest["key"])).hexdigest()[:32]
print("".join(chr(ord("a") + int(c, 16)) for c in digest), manifest["browser_specific_settings"]["gecko"]["id"])
PY
)

# One host manifest; the browsers differ only in how they name the callers.
write_host_manifest() {  # FOLDER KEY VALUE
  mkdir -p "$1"
  python3 - "$1/$host_name.json" "$2" "$3" "$host" "$host_name" <<'PY'
import json, sys
path, key, caller, host, name = sys.argv[1:]
manifest = {"name": name, "description": "Orvane page capture", "path": host, "type": "stdio", key: [caller]}
with open(path, "w") as out:
    json.dump(manifest, out, indent=2)
    out.write("\n")
PY
  echo "Registered $1/$host_name.json"
}

config=${XDG_CONFIG_HOME:-$HOME/.config}
write_host_manifest "$config/chromium/NativeMessagingHosts" allowed_origins "chrome-extension://$chromium_id/"
[ -d "$config/google-chrome" ] &&
  write_host_manifest "$config/google-chrome/NativeMessagingHosts" allowed_origins "chrome-extension://$chromium_id/"
write_host_manifest "$HOME/.mozilla/native-messaging-hosts" allowed_extensions "$firefox_id"

cat <<TEXT

The host is $host.
Load the extension from $extension:
  Chromium: chrome://extensions, turn on "Developer mode", "Load unpacked", choose the folder
            (its id is $chromium_id).
  Firefox:  about:debugging#/runtime/this-firefox, "Load Temporary Add-on...", choose manifest.json
            (its id is $firefox_id).
Then the toolbar button "Orvane" shows the capture popover for the page being viewed.
TEXT
