#!/bin/sh
# Applies the "network" section of the saved gateway configuration to this host.
#
#   network-setup.sh            (no arguments)
#
# The configuration file is $ZOVADIDO_CONFIG, or /opt/zovadido/config/zovadido.json.
# On OpenWrt the settings go into UCI (network, dhcp, wireless), are committed, and the network
# is reloaded. Elsewhere (systemd-based Debian) the addresses are set directly with iproute2.
# Every value is checked before anything on the host changes; a missing or invalid value ends
# the script with a message and a non-zero status. Configuration text is only ever passed as
# single arguments, never evaluated, and secrets are never printed.
# shellcheck disable=SC2015  # "check && check || die" is meant: die when any check fails

set -u
set -f
LC_ALL=C
export LC_ALL

CONFIG=${ZOVADIDO_CONFIG:-/opt/zovadido/config/zovadido.json}

say() { printf 'network-setup: %s\n' "$*"; }
die() {
	printf 'network-setup: %s\n' "$*" >&2
	exit 1
}

# ---- reading the configuration ------------------------------------------------------------

if command -v jsonfilter >/dev/null 2>&1; then
	JSON_READER=jsonfilter
elif command -v jq >/dev/null 2>&1; then
	JSON_READER=jq
elif command -v python3 >/dev/null 2>&1; then
	JSON_READER=python3
else
	die "no JSON reader found (install jq or python3)"
fi

# json_get a.b.c: the value at that path as text (booleans as true/false); nothing when absent.
json_get() {
	case $JSON_READER in
	jsonfilter) jsonfilter -i "$CONFIG" -e "@.$1" 2>/dev/null ;;
	jq) jq -r --arg p "$1" 'getpath($p | split(".")) | if . == null then empty else tostring end' "$CONFIG" 2>/dev/null ;;
	python3)
		python3 -c '
import json, sys
v = json.load(open(sys.argv[1]))
for k in sys.argv[2].split("."):
    v = v.get(k) if isinstance(v, dict) else None
if v is None:
    sys.exit(0)
if isinstance(v, bool):
    v = "true" if v else "false"
elif not isinstance(v, str):
    v = json.dumps(v)
sys.stdout.write(v + "\n")
' "$CONFIG" "$1" 2>/dev/null
		;;
	esac
}

json_valid() {
	case $JSON_READER in
	jsonfilter) jsonfilter -i "$CONFIG" -e '@' >/dev/null 2>&1 ;;
	jq) jq -e 'type == "object"' "$CONFIG" >/dev/null 2>&1 ;;
	python3) python3 -c 'import json, sys; sys.exit(not isinstance(json.load(open(sys.argv[1])), dict))' "$CONFIG" >/dev/null 2>&1 ;;
	esac
}

[ -r "$CONFIG" ] || die "cannot read configuration file $CONFIG"
json_valid || die "configuration file $CONFIG is not a valid JSON object"

# ---- value checks -------------------------------------------------------------------------

is_ifname() {
	case $1 in
	'' | -* | *[!A-Za-z0-9_-]*) return 1 ;;
	esac
	[ ${#1} -le 15 ]
}

# Dotted-quad IPv4 without leading zeros (which some tools would read as octal).
is_ipv4() {
	case $1 in
	'' | *[!0-9.]* | .* | *. | *..*) return 1 ;;
	esac
	_old_ifs=$IFS
	IFS=.
	# shellcheck disable=SC2086  # split on the dots; globbing is off
	set -- $1
	IFS=$_old_ifs
	[ $# -eq 4 ] || return 1
	for _o; do
		case $_o in 0?*) return 1 ;; esac
		[ ${#_o} -le 3 ] && [ "$_o" -le 255 ] || return 1
	done
	return 0
}

ip_to_int() {
	_old_ifs=$IFS
	IFS=.
	# shellcheck disable=SC2086  # split on the dots; globbing is off
	set -- $1
	IFS=$_old_ifs
	echo $((($1 << 24) | ($2 << 16) | ($3 << 8) | $4))
}

# Prefix length of a contiguous netmask of at least one bit; fails otherwise.
mask_prefix() {
	is_ipv4 "$1" || return 1
	_m=$(ip_to_int "$1")
	_inv=$((~_m & 0xffffffff))
	[ "$_m" -ne 0 ] && [ $((_inv & (_inv + 1))) -eq 0 ] || return 1
	_n=0
	while [ "$_m" -ne 0 ]; do
		_n=$((_n + (_m & 1)))
		_m=$((_m >> 1))
	done
	echo "$_n"
}

is_uint() {
	case $1 in
	'' | *[!0-9]*) return 1 ;;
	esac
	[ ${#1} -le 9 ]
}

is_true() { [ "$1" = true ] || [ "$1" = 1 ]; }

is_printable() {
	case $1 in
	*[![:print:]]*) return 1 ;;
	esac
	return 0
}

has_control() {
	case $1 in
	*[[:cntrl:]]*) return 0 ;;
	esac
	return 1
}

need_ifname() { # label value
	[ -n "$2" ] || die "missing $1"
	is_ifname "$2" || die "invalid $1 \"$2\" (letters, digits, - and _, at most 15, not starting with -)"
}

need_ipv4() { # label value
	[ -n "$2" ] || die "missing $1"
	is_ipv4 "$2" || die "invalid $1 \"$2\" (expected a dotted IPv4 address)"
}

need_prefix() { # label value -> prints the prefix length
	[ -n "$2" ] || die "missing $1"
	mask_prefix "$2" || die "invalid $1 \"$2\" (expected a contiguous dotted netmask)"
}

# Checks a list of DNS servers separated by commas or blanks; prints them one per line.
dns_list() {
	for _d in $(printf '%s' "$1" | tr ',' ' '); do
		is_ipv4 "$_d" || return 1
		echo "$_d"
	done
}

# ---- the settings -------------------------------------------------------------------------

LAN_IF=$(json_get network.lan.interface)
LAN_IP=$(json_get network.lan.ip)
LAN_MASK=$(json_get network.lan.netmask)
DHCP_START=$(json_get network.lan.dhcpStart)
DHCP_END=$(json_get network.lan.dhcpEnd)
WAN_IF=$(json_get network.wan.interface)
WAN_TYPE=$(json_get network.wan.type)
WAN_IP=$(json_get network.wan.ip)
WAN_MASK=$(json_get network.wan.netmask)
WAN_GW=$(json_get network.wan.gateway)
WAN_DNS=$(json_get network.wan.dns)
WAN_VLAN=$(json_get network.wan.vlan)
PPPOE_USER=$(json_get network.wan.pppoeUser)
PPPOE_PASS=$(json_get network.wan.pppoePass)
SSID=$(json_get network.hotspot.ssid)
WIFI_KEY=$(json_get network.hotspot.password)
WIFI_CHANNEL=$(json_get network.hotspot.channel)
WIFI_HIDDEN=$(json_get network.hotspot.hidden)

need_ifname "network.lan.interface" "$LAN_IF"
need_ipv4 "network.lan.ip" "$LAN_IP"
LAN_PREFIX=$(need_prefix "network.lan.netmask" "$LAN_MASK") || exit 1
need_ifname "network.wan.interface" "$WAN_IF"

case ${WAN_VLAN:-0} in
0) WAN_DEV=$WAN_IF ;;
*)
	is_uint "$WAN_VLAN" && [ "$WAN_VLAN" -ge 1 ] && [ "$WAN_VLAN" -le 4094 ] ||
		die "invalid network.wan.vlan \"$WAN_VLAN\" (expected 0-4094)"
	WAN_DEV=$WAN_IF.$WAN_VLAN
	[ ${#WAN_DEV} -le 15 ] || die "WAN VLAN device name $WAN_DEV is longer than 15 characters"
	;;
esac

WAN_PREFIX=
DNS_SERVERS=
case $WAN_TYPE in
static)
	need_ipv4 "network.wan.ip" "$WAN_IP"
	WAN_PREFIX=$(need_prefix "network.wan.netmask" "$WAN_MASK") || exit 1
	need_ipv4 "network.wan.gateway" "$WAN_GW"
	DNS_SERVERS=$(dns_list "$WAN_DNS") || die "invalid network.wan.dns \"$WAN_DNS\" (expected IPv4 addresses)"
	;;
dhcp) ;;
pppoe)
	[ -n "$PPPOE_USER" ] || die "missing network.wan.pppoeUser"
	[ -n "$PPPOE_PASS" ] || die "missing network.wan.pppoePass"
	! has_control "$PPPOE_USER" || die "invalid network.wan.pppoeUser (control characters)"
	! has_control "$PPPOE_PASS" || die "invalid network.wan.pppoePass (control characters)"
	;;
'') die "missing network.wan.type" ;;
*) die "invalid network.wan.type \"$WAN_TYPE\" (expected dhcp, static or pppoe)" ;;
esac

# ---- OpenWrt ------------------------------------------------------------------------------

uci_set() { # key value; the value is never printed
	uci set "$1=$2" || die "uci set $1 failed"
}
uci_del() {
	uci -q delete "$1" || true
}

# Interfaces name their device in "device" (OpenWrt 21.02 on) or "ifname" (older releases).
device_option() {
	if [ -n "$(uci -q get "network.$1.ifname" 2>/dev/null)" ]; then echo ifname; else echo device; fi
}

apply_openwrt() {
	need_ipv4 "network.lan.dhcpStart" "$DHCP_START"
	need_ipv4 "network.lan.dhcpEnd" "$DHCP_END"
	_lan=$(ip_to_int "$LAN_IP")
	_mask=$(ip_to_int "$LAN_MASK")
	_net=$((_lan & _mask))
	_ds=$(ip_to_int "$DHCP_START")
	_de=$(ip_to_int "$DHCP_END")
	[ $((_ds & _mask)) -eq "$_net" ] && [ $((_de & _mask)) -eq "$_net" ] ||
		die "DHCP range $DHCP_START-$DHCP_END is outside the LAN $LAN_IP/$LAN_PREFIX"
	[ "$_ds" -le "$_de" ] || die "DHCP start $DHCP_START is after DHCP end $DHCP_END"

	_wifi=$(uci -q get 'wireless.@wifi-iface[0]' 2>/dev/null)
	if [ -n "$_wifi" ]; then
		if [ -n "$SSID" ]; then
			is_printable "$SSID" && [ ${#SSID} -le 32 ] ||
				die "invalid network.hotspot.ssid (at most 32 printable ASCII characters)"
		fi
		if [ -n "$WIFI_KEY" ]; then
			is_printable "$WIFI_KEY" && [ ${#WIFI_KEY} -ge 8 ] && [ ${#WIFI_KEY} -le 63 ] ||
				die "invalid network.hotspot.password (8 to 63 printable ASCII characters)"
		fi
		case ${WIFI_CHANNEL:-0} in
		0) _channel=auto ;;
		*)
			is_uint "$WIFI_CHANNEL" && [ "$WIFI_CHANNEL" -le 233 ] ||
				die "invalid network.hotspot.channel \"$WIFI_CHANNEL\""
			_channel=$WIFI_CHANNEL
			;;
		esac
		_radio=$(uci -q get 'wireless.@wifi-iface[0].device' 2>/dev/null)
		[ -z "$_radio" ] || is_ifname "$_radio" || die "unexpected wireless device name \"$_radio\""
	fi

	_opt=$(device_option lan)
	uci_set "network.lan.$_opt" "$LAN_IF"
	uci_set network.lan.proto static
	uci_set network.lan.ipaddr "$LAN_IP"
	uci_set network.lan.netmask "$LAN_MASK"

	uci_set network.wan interface
	_opt=$(device_option wan)
	uci_set "network.wan.$_opt" "$WAN_DEV"
	uci_set network.wan.proto "$WAN_TYPE"
	case $WAN_TYPE in
	static)
		uci_set network.wan.ipaddr "$WAN_IP"
		uci_set network.wan.netmask "$WAN_MASK"
		uci_set network.wan.gateway "$WAN_GW"
		uci_del network.wan.dns
		for _d in $DNS_SERVERS; do
			uci add_list "network.wan.dns=$_d" || die "uci add_list network.wan.dns failed"
		done
		uci_del network.wan.username
		uci_del network.wan.password
		;;
	dhcp | pppoe)
		for _o in ipaddr netmask gateway dns; do uci_del "network.wan.$_o"; done
		if [ "$WAN_TYPE" = pppoe ]; then
			uci_set network.wan.username "$PPPOE_USER"
			uci_set network.wan.password "$PPPOE_PASS"
		else
			uci_del network.wan.username
			uci_del network.wan.password
		fi
		;;
	esac

	uci_set dhcp.lan.start $((_ds - _net))
	uci_set dhcp.lan.limit $((_de - _ds + 1))

	if [ -n "$_wifi" ]; then
		[ -z "$SSID" ] || uci_set 'wireless.@wifi-iface[0].ssid' "$SSID"
		if [ -n "$WIFI_KEY" ]; then
			uci_set 'wireless.@wifi-iface[0].encryption' psk2
			uci_set 'wireless.@wifi-iface[0].key' "$WIFI_KEY"
		else
			uci_set 'wireless.@wifi-iface[0].encryption' none
			uci_del 'wireless.@wifi-iface[0].key'
		fi
		if is_true "$WIFI_HIDDEN"; then _hidden=1; else _hidden=0; fi
		uci_set 'wireless.@wifi-iface[0].hidden' "$_hidden"
		if [ -n "$_radio" ]; then
			uci_set "wireless.$_radio.channel" "$_channel"
		else
			uci_set 'wireless.@wifi-device[0].channel' "$_channel"
		fi
	fi

	uci commit || die "uci commit failed"
	say "lan $LAN_IF $LAN_IP/$LAN_PREFIX, wan $WAN_DEV $WAN_TYPE (uci)"
	/etc/init.d/network reload || die "network reload failed"
	# dnsmasq only picks up the new DHCP range when told to.
	if [ -x /etc/init.d/dnsmasq ]; then
		/etc/init.d/dnsmasq reload || die "dnsmasq reload failed"
	fi
}

# ---- iproute2 (systemd-based Debian and the like) -------------------------------------------

run() {
	"$@" || die "command failed: $*"
}

write_resolv_conf() {
	[ -n "$DNS_SERVERS" ] || return 0
	_tmp=/etc/resolv.conf.zovadido.tmp
	{
		echo "# written by network-setup.sh"
		for _d in $DNS_SERVERS; do echo "nameserver $_d"; done
	} >"$_tmp" || die "cannot write $_tmp"
	mv -f "$_tmp" /etc/resolv.conf || die "cannot replace /etc/resolv.conf"
}

apply_iproute2() {
	command -v ip >/dev/null 2>&1 || die "ip (iproute2) not found"
	ip link show dev "$LAN_IF" >/dev/null 2>&1 || die "LAN interface $LAN_IF not found"
	ip link show dev "$WAN_IF" >/dev/null 2>&1 || die "WAN interface $WAN_IF not found"
	_dhcp_client=
	case $WAN_TYPE in
	pppoe) die "WAN type pppoe is not supported here: set up the PPPoE client (pppd) by hand" ;;
	dhcp)
		if command -v dhclient >/dev/null 2>&1; then
			_dhcp_client=dhclient
		elif command -v udhcpc >/dev/null 2>&1; then
			_dhcp_client=udhcpc
		else
			die "WAN type dhcp needs a DHCP client: neither dhclient nor udhcpc is installed"
		fi
		;;
	esac

	run ip -4 addr flush dev "$LAN_IF"
	run ip addr add "$LAN_IP/$LAN_PREFIX" broadcast + dev "$LAN_IF"
	run ip link set dev "$LAN_IF" up
	say "lan $LAN_IF $LAN_IP/$LAN_PREFIX"

	if [ "$WAN_DEV" != "$WAN_IF" ] && ! ip link show dev "$WAN_DEV" >/dev/null 2>&1; then
		run ip link set dev "$WAN_IF" up
		run ip link add link "$WAN_IF" name "$WAN_DEV" type vlan id "$WAN_VLAN"
	fi
	run ip -4 addr flush dev "$WAN_DEV"
	run ip link set dev "$WAN_DEV" up
	case $WAN_TYPE in
	static)
		run ip addr add "$WAN_IP/$WAN_PREFIX" broadcast + dev "$WAN_DEV"
		run ip route replace default via "$WAN_GW" dev "$WAN_DEV"
		write_resolv_conf
		say "wan $WAN_DEV $WAN_IP/$WAN_PREFIX via $WAN_GW"
		;;
	dhcp)
		# dhclient stays behind to renew the lease; udhcpc -q quits once it has one.
		case $_dhcp_client in
		dhclient) run dhclient -1 "$WAN_DEV" </dev/null ;;
		udhcpc) run udhcpc -i "$WAN_DEV" -n -q </dev/null ;;
		esac
		say "wan $WAN_DEV dhcp ($_dhcp_client)"
		;;
	esac
}

if [ -f /etc/openwrt_release ] || command -v uci >/dev/null 2>&1; then
	apply_openwrt
else
	apply_iproute2
fi
exit 0
