#!/bin/sh
# Builds the dashboard into $1 (the CMake target's output directory). Installs the npm packages
# only when node_modules is missing or older than the lock file.
set -eu
out=$1
cd "$(dirname "$0")"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npx --no-install tsc --noEmit -p .
ZZ_DASHBOARD_OUT="$out" npx --no-install vite build --logLevel warn
