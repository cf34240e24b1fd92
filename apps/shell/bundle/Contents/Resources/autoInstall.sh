#!/bin/sh
# Development bundle: the backend component is not part of this checkout.
echo "The Orvane backend component is not part of this checkout." >&2
exit 1
