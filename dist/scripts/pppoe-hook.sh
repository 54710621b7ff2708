#!/bin/sh
# Reports a subscriber's PPP link to the gateway daemon. pppd runs this from
# /etc/ppp/ip-up.d and /etc/ppp/ip-down.d (through the links pppoe-ip-up.sh and
# pppoe-ip-down.sh) with the link in its environment: PEERNAME (the authenticated
# subscriber), PPP_IFACE, PPP_REMOTE.
#
# The daemon only believes callers that carry its internal token, admin.secret of the
# configuration. The token is handed to curl on standard input, never as an argument, so
# other users cannot read it from the process list.
#
# Usage: pppoe-hook.sh up|down [pppd's hook arguments: iface tty speed local remote ipparam]
set -u

event=${1:-}
[ $# -gt 0 ] && shift
config=${ZOVADIDO_CONFIG:-/opt/zovadido/config/zovadido.json}
url=${ZOVADIDO_HOOK_URL:-http://127.0.0.1:3000}

say() { logger -t zovadido-pppoe "$*" 2>/dev/null || echo "zovadido-pppoe: $*" >&2; }

username=${PEERNAME:-}
iface=${PPP_IFACE:-${1:-}}
ip=${PPP_REMOTE:-${5:-}}
case $event in
  up) [ -n "$username" ] && [ -n "$iface" ] && [ -n "$ip" ] || { say "ip-up: link details missing"; exit 0; } ;;
  down) [ -n "$username" ] && [ -n "$iface" ] || { say "ip-down: link details missing"; exit 0; } ;;
  *) echo "usage: $0 up|down" >&2; exit 2 ;;
esac

# The one "secret" key of the configuration is the admin token's.
token=$(tr -d '\n\r' < "$config" 2>/dev/null |
  sed -n 's/.*"secret"[[:space:]]*:[[:space:]]*"\([^"\\]*\)".*/\1/p')
[ -n "$token" ] || say "no admin.secret in $config: the daemon will refuse this call"

set -- --data-urlencode "username=$username" --data-urlencode "interface=$iface"
[ "$event" = up ] && set -- "$@" --data-urlencode "ip=$ip"

if command -v curl >/dev/null 2>&1; then
  # -G puts the encoded fields into the query; the request stays a POST. The answer's last
  # line is its status: anything but 2xx (a link that could not be admitted or shaped) is
  # logged with the daemon's error text.
  if answer=$(printf 'X-Internal-Token: %s\n' "$token" |
    curl -sS --max-time 10 -X POST -G -H @- -w '\n%{http_code}' "$@" "$url/api/internal/pppoe/ip-$event" 2>&1); then
    status=$(printf '%s\n' "$answer" | tail -n 1)
    case $status in
      2??) ;;
      *) say "ip-$event for $username failed: HTTP $status: $(printf '%s\n' "$answer" | sed '$d' | head -c 500)" ;;
    esac
  else
    say "ip-$event for $username failed: $answer"
  fi
elif wget --version 2>/dev/null | grep -q 'GNU Wget'; then
  # GNU wget reads the header from a private configuration file instead of its arguments.
  rc=$(mktemp) || exit 0
  trap 'rm -f "$rc"' EXIT
  printf 'header = X-Internal-Token: %s\n' "$token" > "$rc"
  enc() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n' | sed 's/../%&/g'; }
  query="username=$(enc "$username")&interface=$(enc "$iface")"
  [ "$event" = up ] && query="$query&ip=$(enc "$ip")"
  wget -q -O /dev/null -T 10 --config="$rc" --post-data= "$url/api/internal/pppoe/ip-$event?$query" ||
    say "ip-$event for $username failed"
else
  say "ip-$event for $username not reported: neither curl nor GNU wget is installed"
fi
exit 0
