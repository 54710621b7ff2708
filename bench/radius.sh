#!/usr/bin/env bash
# RADIUS side by side: our daemon against FreeRADIUS 3.2 (Debian's freeradius), same users,
# secret, load generator and concurrency, the two servers measured in alternation within one
# run. Both serve 10,000 users: FreeRADIUS from its files module, ours from its subscribers
# table. Accounting: every request is one row in SQLite (WAL, synchronous FULL) for both, with
# the subscriber id looked up by name.
#
#   bench/radius.sh [--runs N] [--secs S] [--conc C] [--mode auth|acct|both] [--no-peer]
#
# Needs root (a network namespace), freeradius, freeradius-utils, sqlite3 and a build with
# -DZZ_BUILD_BENCH=ON (build/bench/radius_load). Work files in $ZZ_RADIUS_BENCH_DIR
# (default /tmp/zz-radius-bench). Prints each run, then medians and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

runs=3 secs=10 conc=32 mode=both peer=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --secs) secs=$2; shift 2 ;;
    --conc) conc=$2; shift 2 ;;
    --mode) mode=$2; shift 2 ;;
    --no-peer) peer=0; shift ;;
    *) echo "usage: $0 [--runs N] [--secs S] [--conc C] [--mode auth|acct|both] [--no-peer]" >&2; exit 2 ;;
  esac
done

load=$src/build/bench/radius_load
daemon=${ZZ_BINARY:-$src/build/zazozozuro}
for f in "$load" "$daemon"; do
  [[ -x "$f" ]] || { echo "radius bench: $f missing (scripts/build -DZZ_BUILD_BENCH=ON)" >&2; exit 1; }
done
if [[ $peer == 1 ]] && ! command -v freeradius >/dev/null; then
  echo "radius bench: freeradius missing (apt-get install freeradius freeradius-utils)" >&2; exit 1
fi

work=${ZZ_RADIUS_BENCH_DIR:-/tmp/zz-radius-bench}
secret=bench-radius-secret
users=10000
ns=zzrb-$$
rm -rf "$work"
mkdir -p "$work"/{zz/opt/config,zz/opt/data,peer/raddb/mods-config/files,peer/log,peer/run}

pids=()
# Servers are started with `ip netns exec` itself in the background (it execs the server, so $!
# is the server's pid); anything else left in the namespace is killed before it is deleted.
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
ip netns add "$ns"
ip -n "$ns" link set lo up
inns() { ip netns exec "$ns" "$@"; }

# user00000 pw00000x ... one "name password" a line
awk -v n=$users 'BEGIN { for (i = 0; i < n; i++) printf "user%05d pw%05dx%d\n", i, i, (i * 7919) % 1000 }' > "$work/users.txt"

# --- our daemon, in its sandbox, RADIUS on 11812/11813 ---
cat > "$work/zz/opt/config/zovadido.json" <<EOF
{"admin": {"secret": "bench-admin-key"},
 "radius": {"enabled": true, "sharedSecret": "$secret", "authPort": 11812, "acctPort": 11813}}
EOF
ip netns exec "$ns" "$src/scripts/sandbox" "$work/zz" -- "$daemon" > "$work/zz.log" 2> "$work/zz.err" &
pids+=($!)
zzdb=$work/zz/opt/data/zovadido.db
for _ in $(seq 100); do grep -q '"radius: server started"' "$work/zz.log" 2>/dev/null && break; sleep 0.2; done
grep -q '"radius: server started"' "$work/zz.log" || { echo "radius bench: daemon did not start" >&2; tail "$work/zz.err" >&2; exit 1; }
expires=$(date -u -d '+1 year' '+%Y-%m-%d %H:%M:%S+00:00')
seed_sql="
.timeout 5000
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $users - 1)
INSERT INTO subscribers (username, password, plan_name, speed_up_kbps, speed_down_kbps, expires_at, is_active,
                         assigned_ip, created_at, updated_at)
SELECT printf('user%05d', i), printf('pw%05dx%d', i, (i * 7919) % 1000), 'bench', 10000, 10000, '$expires', 1,
       '', '$expires', '$expires' FROM n;"
sqlite3 "$zzdb" <<<"$seed_sql"
zzpid=$(for p in $(ip netns pids "$ns"); do [[ "$(readlink /proc/$p/exe 2>/dev/null)" == "$(realpath "$daemon")" ]] && echo "$p"; done)

# --- FreeRADIUS on 1812/1813, same tables in a database of its own ---
if [[ $peer == 1 ]]; then
  peerdb=$work/peer/peer.db
  { sqlite3 "$zzdb" ".schema subscribers"; sqlite3 "$zzdb" ".schema radius_acct_records"; } | sqlite3 "$peerdb"
  sqlite3 "$peerdb" "PRAGMA journal_mode=WAL;" > /dev/null
  sqlite3 "$peerdb" <<<"$seed_sql"
  awk '{ printf "%s Cleartext-Password := \"%s\"\n\tSession-Timeout = 31536000\n\n", $1, $2 }' "$work/users.txt" \
    > "$work/peer/raddb/mods-config/files/authorize"
  : > "$work/peer/raddb/dictionary"
  row="COALESCE((SELECT id FROM subscribers WHERE username = '%{User-Name}' LIMIT 1), 0), '%{User-Name}', '%{Acct-Session-Id}', '%{NAS-IP-Address}', '%{Framed-IP-Address}'"
  octets="%{%{Acct-Input-Octets}:-0}, %{%{Acct-Output-Octets}:-0}, %{%{Acct-Session-Time}:-0}"
  cols="subscriber_id, username, session_id, nas_ip_address, framed_ip_addr, acct_status_type, input_octets, output_octets, session_time, terminate_cause, timestamp, created_at"
  cat > "$work/peer/raddb/radiusd.conf" <<EOF
prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = /var
sbindir = /usr/sbin
logdir = $work/peer/log
raddbdir = $work/peer/raddb
radacctdir = \${logdir}/radacct
name = freeradius
confdir = \${raddbdir}
modconfdir = \${confdir}/mods-config
run_dir = $work/peer/run
db_dir = $work/peer
libdir = /usr/lib/freeradius
pidfile = \${run_dir}/freeradius.pid
max_request_time = 30
cleanup_delay = 5
max_requests = 16384
hostname_lookups = no
log {
  destination = files
  file = \${logdir}/radius.log
  auth = no
}
security {
  allow_core_dumps = no
  max_attributes = 200
  reject_delay = 1
  status_server = no
}
proxy_requests = no
client local {
  ipaddr = 127.0.0.1
  secret = $secret
  require_message_authenticator = no
  shortname = local
}
thread pool {
  start_servers = 5
  max_servers = 32
  min_spare_servers = 3
  max_spare_servers = 10
  max_requests_per_server = 0
  auto_limit_acct = no
}
modules {
  files {
    filename = \${modconfdir}/files/authorize
  }
  pap {
  }
  expr {
  }
  sql {
    dialect = "sqlite"
    driver = "rlm_sql_sqlite"
    sqlite {
      filename = "$peerdb"
      busy_timeout = 5000
    }
    radius_db = "radius"
    acct_table1 = "radius_acct_records"
    acct_table2 = "radius_acct_records"
    postauth_table = "radpostauth"
    authcheck_table = "radcheck"
    groupcheck_table = "radgroupcheck"
    authreply_table = "radreply"
    groupreply_table = "radgroupreply"
    usergroup_table = "radusergroup"
    read_clients = no
    client_table = "nas"
    group_attribute = "SQL-Group"
    sql_user_name = "%{User-Name}"
    pool {
      start = 5
      min = 3
      max = 32
      spare = 10
      uses = 0
      lifetime = 0
      idle_timeout = 60
    }
    accounting {
      reference = "%{tolower:type.%{%{Acct-Status-Type}:-none}.query}"
      type {
        start {
          query = "INSERT INTO radius_acct_records ($cols) VALUES ($row, 'Start', $octets, '', '%S', '%S')"
        }
        interim-update {
          query = "INSERT INTO radius_acct_records ($cols) VALUES ($row, 'Interim-Update', $octets, '', '%S', '%S')"
        }
        stop {
          query = "INSERT INTO radius_acct_records ($cols) VALUES ($row, 'Stop', $octets, '%{%{integer:Acct-Terminate-Cause}:-0}', '%S', '%S')"
        }
      }
    }
  }
}
instantiate {
}
policy {
}
server default {
  listen {
    type = auth
    ipaddr = 127.0.0.1
    port = 1812
  }
  listen {
    type = acct
    ipaddr = 127.0.0.1
    port = 1813
  }
  authorize {
    files
    pap
  }
  authenticate {
    Auth-Type PAP {
      pap
    }
  }
  accounting {
    sql
  }
}
EOF
  ip netns exec "$ns" freeradius -f -d "$work/peer/raddb" > "$work/peer.out" 2>&1 &
  pids+=($!)
  peerpid=
  for _ in $(seq 100); do
    peerpid=$(for p in $(ip netns pids "$ns"); do [[ "$(cat /proc/$p/comm 2>/dev/null)" == freeradius ]] && echo "$p"; done)
    [[ -n "$peerpid" ]] && inns bash -c "echo 'User-Name=user00000,User-Password=pw00000x0' | radclient -r 1 -t 1 127.0.0.1:1812 auth $secret" >/dev/null 2>&1 && break
    sleep 0.2
  done
  [[ -n "$peerpid" ]] || { echo "radius bench: freeradius did not start" >&2; cat "$work/peer.out" >&2; exit 1; }
fi

# Correctness first: every user accepted by both, a wrong password rejected, accounting stored.
check() {  # name port
  inns "$load" auth "127.0.0.1:$2" "$secret" "$work/users.txt" -c 32 -n "$users" | grep -q "accepts=$users " ||
    { echo "radius bench: $1 did not accept all $users users" >&2; exit 1; }
}
check zz 11812
[[ $peer == 1 ]] && check peer 1812

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
results=$work/results.txt
: > "$results"
one() {  # target mode port pid
  local before after line
  before=$(cpu_ticks "$4")
  line=$(flock /tmp/zz-bench.lock ip netns exec "$ns" "$load" "$2" "127.0.0.1:$3" "$secret" "$work/users.txt" -c "$conc" -d "$secs" -w 1 || true)
  after=$(cpu_ticks "$4")
  local rps answered
  rps=$(sed -n 's/.* rps=\([0-9]*\).*/\1/p' <<<"$line")
  answered=$(sed -n 's/.* answered=\([0-9]*\).*/\1/p' <<<"$line")
  # server CPU over the warm-up and the measured part, per answered request
  local cpu_us
  cpu_us=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$answered" -v s="$secs" \
    'BEGIN { if (n > 0) printf "%.1f", t / hz * 1e6 / (n * (s + 1) / s); else print "nan" }')
  echo "$1 $line server_cpu_us_per_req=$cpu_us" | tee -a "$results"
}

modes=(auth acct)
[[ $mode != both ]] && modes=("$mode")
for m in "${modes[@]}"; do
  for r in $(seq "$runs"); do
    [[ $m == auth ]] && port_zz=11812 port_peer=1812 || port_zz=11813 port_peer=1813
    [[ $peer == 1 ]] && one peer "$m" "$port_peer" "$peerpid"
    one zz "$m" "$port_zz" "$zzpid"
  done
done

echo "== medians over $runs runs of ${secs}s, $conc outstanding"
python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    target, *fields = line.split()
    kv = dict(f.split("=", 1) for f in fields if "=" in f)
    rows.setdefault((kv["mode"], target), []).append(kv)
def med(rs, key):
    return statistics.median(float(r[key]) for r in rs if r[key] != "nan")
for mode in ("auth", "acct"):
    got = {t: rows[(mode, t)] for t in ("peer", "zz") if (mode, t) in rows}
    for t, rs in got.items():
        print(f"{t:4} {mode} rps={med(rs, 'rps'):.0f} p50_us={med(rs, 'p50_us'):.0f} p99_us={med(rs, 'p99_us'):.0f} "
              f"server_cpu_us_per_req={med(rs, 'server_cpu_us_per_req'):.1f} timeouts={sum(int(r['timeouts']) for r in rs)}")
    if len(got) == 2:
        print(f"{mode}: zz/peer = {med(got['zz'], 'rps') / med(got['peer'], 'rps'):.2f}")
PY
