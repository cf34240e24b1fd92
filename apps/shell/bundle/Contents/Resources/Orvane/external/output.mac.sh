#!/bin/sh
# Development bundle: the organizer's own script lists its projects; this
# one lists a single project so that the quick-entry helper has one to offer.
# Arguments: plaintext=1 Type=Containers
printf '[{"UID":"development-inbox","Hash":"","Type":"Project","IconClass":"inbox","Color":"#3a7bd5",'
printf '"Title":"Inbox (development)","Desc":"","Modified":""}]\n'
