#!/bin/sh
# Installs the gateway on OpenWrt from this unpacked folder: the packages it drives (opkg), the
# files into /opt/zovadido (an existing configuration and database are kept), the procd service.
#
#   sh install.sh [--no-opkg]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dir=/opt/zovadido

if [ "${1:-}" != --no-opkg ]; then
	opkg update
	# curl makes the daemon's outbound requests (updates, cloud); ca-bundle holds the
	# certificates it checks HTTPS servers against.
	opkg install nftables tc-full kmod-ifb kmod-sched-cake ppp-mod-pppoe rp-pppoe-server \
		wireguard-tools curl ca-bundle
fi

[ -x /etc/init.d/zovadido ] && /etc/init.d/zovadido stop || true
mkdir -p "$dir"
cp -a "$here/zovadido/." "$dir/"
if [ ! -e "$dir/config/zovadido.json" ]; then
	cp "$dir/config/zovadido.json.sample" "$dir/config/zovadido.json"
	chmod 600 "$dir/config/zovadido.json"
fi
sh "$dir/scripts/provision-secret.sh" "$dir/config/zovadido.json"
cp "$dir/init.d/zovadido" /etc/init.d/zovadido
chmod 755 /etc/init.d/zovadido
/etc/init.d/zovadido enable
/etc/init.d/zovadido start
echo "zovadido: installed in $dir; first boot: open http://<gateway>:3000/setup"
