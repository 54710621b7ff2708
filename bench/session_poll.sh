#!/usr/bin/env bash
# One data-counter poll over 1,000 data-limited sessions against the real nftables, in a
# throw-away network namespace (root only), next to the cost of one listing per session.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${ZZ_BUILD_DIR:-build}/bench/session_bench"
ns="zzbench-$$"
ip netns add "$ns"
trap 'ip netns del "$ns"' EXIT
ip -n "$ns" link set lo up
ZZ_BENCH_REAL_NFT=1 ip netns exec "$ns" "$bin" --benchmark_filter='CounterPoll|PerSessionListing'
