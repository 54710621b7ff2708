#!/bin/sh
# Gives a configuration file a random admin.secret when it has none. The secret signs admin
# tokens and authenticates the PPPoE link hooks, which read it from this file; a daemon left
# to make up its own at each start could never be reached by them.
#
# Usage: provision-secret.sh [CONFIG]
set -eu
config=${1:-/opt/zovadido/config/zovadido.json}
[ -f "$config" ] || exit 0
grep -q '"secret"[[:space:]]*:[[:space:]]*""' "$config" || exit 0
secret=$(od -An -v -N32 -tx1 /dev/urandom | tr -d ' \n')
tmp="$config.tmp.$$"
trap 'rm -f "$tmp"' EXIT
# Keep the file's owner and mode: it holds secrets.
cp -p "$config" "$tmp"
sed "s/\"secret\"\([[:space:]]*:[[:space:]]*\)\"\"/\"secret\"\1\"$secret\"/" "$config" > "$tmp"
mv "$tmp" "$config"
trap - EXIT
echo "provision-secret: wrote a new admin.secret into $config"
