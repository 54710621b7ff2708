#!/bin/sh
# pppd's ip-down hook: a subscriber's link went down.
exec "$(dirname "$(readlink -f "$0")")/pppoe-hook.sh" down "$@"
