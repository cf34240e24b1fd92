#!/bin/sh
# Development bundle: the organizer's backend and vornaws are started by
# hand; the real start script of the backend component brings both up.
echo "start.sh: start vornaws with the web UI on 127.0.0.1:1200 yourself" >&2
