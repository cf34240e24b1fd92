#!/bin/sh
# Development bundle: whatever start.sh left running is stopped by hand.
echo "shutdown.sh: nothing to stop" >&2
