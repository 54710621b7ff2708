#!/usr/bin/python3
"""Websocket fan-out of the real daemon: 1,000 admin connections, the spread of arrival times of
one "session:tick" across all of them, and the daemon's resident memory with them open.

A seeded session makes the daemon emit one tick a second. One client process in the gateway's
namespace holds every connection and stamps each tick with the monotonic clock as it arrives;
the spread of a tick is its last arrival minus its first (the first arrives right after the
daemon sends it). The daemon's CPU time per tick is printed beside it."""

import base64
import datetime
import hashlib
import hmac
import json
import os
import resource
import sqlite3
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from harness import Lab  # noqa: E402
from proc_stats import cpu_secs, rss_kib  # noqa: E402

CONNECTIONS = 1000
LISTEN_SECS = 12  # after every connection is open
SECRET = "bench-secret"
CONFIG = {
    "network": {"wan": {"interface": "eth0"}, "lan": {"interface": "eth1", "ip": Lab.LAN_GW}},
    "admin": {"secret": SECRET},
}

# One client process, epoll-driven, in C++ (bench/ws_clients.cpp): it takes 1,000 frames off its
# sockets in well under a millisecond, so the spread it sees is the daemon's.
CLIENT = os.environ.get("ZZ_WS_CLIENTS") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                             "bench", "ws_clients")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def admin_token():
    now = int(time.time())
    head = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    claims = b64url(json.dumps({"sub": "admin", "iat": now, "exp": now + 86400}).encode())
    sig = hmac.new(SECRET.encode(), f"{head}.{claims}".encode(), hashlib.sha256).digest()
    return f"{head}.{claims}.{b64url(sig)}"






def cpu_per_sec(pid, secs):
    c0, t0 = cpu_secs(pid), time.monotonic()
    time.sleep(secs)
    return (cpu_secs(pid) - c0) / (time.monotonic() - t0)


def seed_session(db_path, mac, ip, secs):
    now = datetime.datetime.now(datetime.timezone.utc)
    fmt = "%Y-%m-%d %H:%M:%S+00:00"
    con = sqlite3.connect(db_path)
    cur = con.execute("INSERT INTO clients (mac, ip_address) VALUES (?, ?)", (mac, ip))
    con.execute("INSERT INTO sessions (client_id, mac, ip_address, type, started_at, expires_at, remaining_secs,"
                " data_limit_bytes, is_active, is_paused) VALUES (?, ?, ?, 'coin', ?, ?, ?, 0, 1, 0)",
                (cur.lastrowid, mac, ip, now.strftime(fmt), (now + datetime.timedelta(seconds=secs)).strftime(fmt),
                 secs))
    con.commit()
    con.close()


def wait_port(ns, timeout=20):
    deadline = time.monotonic() + timeout
    while ns.run("bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/3000", check=False).returncode:
        if time.monotonic() > deadline:
            raise SystemExit("the daemon does not listen on port 3000")
        time.sleep(0.2)


def main():
    # The daemon inherits this: 1,000 sockets are past the usual 1,024 with its own files.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 8192 if hard == resource.RLIM_INFINITY else min(hard, 8192)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    lab = Lab(CONFIG)
    procs = []
    try:
        gw = lab.gateway
        gw.start(no_cake=True)
        gw.wait_for("database migrated")
        gw.stop()
        seed_session(gw.db_path, lab.client.mac.upper(), lab.client.ip, 3600)
        gw.start(no_cake=True)
        wait_port(lab.gw)
        time.sleep(2)
        idle = rss_kib(gw.proc.pid)
        idle_cpu = cpu_per_sec(gw.proc.pid, 4)

        token = admin_token()
        t0 = time.monotonic()
        procs = [subprocess.Popen(["ip", "netns", "exec", lab.gw.name, CLIENT, "127.0.0.1", "3000", "/ws/admin", token,
                                   str(CONNECTIONS), str(LISTEN_SECS)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)]
        line = procs[0].stdout.readline()
        if not line or json.loads(line)["open"] != CONNECTIONS:
            raise SystemExit("client failed: " + line + procs[0].stderr.read())
        open_secs = time.monotonic() - t0
        time.sleep(1)
        loaded = rss_kib(gw.proc.pid)
        loaded_cpu = cpu_per_sec(gw.proc.pid, LISTEN_SECS - 4)

        out, err = procs[0].communicate(timeout=120)
        if procs[0].returncode:
            raise SystemExit("client failed: " + err)
        ticks = json.loads(out.strip().splitlines()[-1])["ticks"]
        complete = {k: v for k, v in ticks.items() if len(v) == CONNECTIONS}
        spreads = sorted(max(v) - min(v) for v in complete.values())
        gw.stop()
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
        lab.close()

    print(f"{CONNECTIONS} admin websocket connections opened in {open_secs:.1f} s (one handshake at a time)")
    if spreads:
        print(f"session:tick fan-out spread (first to last arrival of one tick across {CONNECTIONS} connections): "
              f"median {statistics.median(spreads):.1f} ms, max {max(spreads):.1f} ms over {len(spreads)} ticks")
    print(f"ticks seen: {len(ticks)}, reaching all {CONNECTIONS} connections: {len(complete)}")
    print(f"daemon CPU per second (one tick a second): idle {idle_cpu * 1000:.1f} ms, "
          f"fanning out to {CONNECTIONS} connections {loaded_cpu * 1000:.1f} ms")
    print(f"daemon resident memory: idle {idle / 1024:.1f} MiB, with {CONNECTIONS} connections "
          f"{loaded / 1024:.1f} MiB ({(loaded - idle) / CONNECTIONS:.1f} KiB per connection)")


if __name__ == "__main__":
    main()
