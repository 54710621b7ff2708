#!/bin/sh
# pppd's ip-up hook: a subscriber's link got its address.
exec "$(dirname "$(readlink -f "$0")")/pppoe-hook.sh" up "$@"
