#!/usr/bin/env python3
"""HTTP throughput and latency of the daemon side by side, in one run and one network namespace,
with nginx serving the daemon's exact bytes from files and a Go server (bench/goserver: net/http,
go-sqlite3, encoding/json) reading the daemon's own database file. wrk, 64 connections, 2 threads.
Paths: GET /health, and an authenticated GET /api/admin/accounts (7 accounts, about 1 KB).
Besides requests per second and the 99th percentile, each server's CPU time per request is
printed (user + system of its processes over the run, from /proc): on a small shared machine it
varies far less from run to run than the throughput does.
Last, the list's p99 again while the session clock writes the progress of 10,000 running
sessions, seeded into the database before the daemon starts, and the session list of those."""

import datetime
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from harness import Gateway, sign_token  # noqa: E402
from proc_stats import cpu_secs  # noqa: E402

SECRET = "bench-key"
DURATION = os.environ.get("ZZ_BENCH_SECONDS", "10")
SESSIONS = int(os.environ.get("ZZ_BENCH_SESSIONS", "10000"))
GO_PORT = 3002

NGINX_CONF = """
worker_processes auto;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:8080;
    root {dir}/www;
    location = /health {{ default_type application/json; }}
    location = /api/admin/accounts {{ default_type application/json; }}
  }}
}}
"""

# Seven accounts of realistic length: the list is about 1 KB of JSON.
ACCOUNTS = [
    (1, "auditor-golf-hotel-india-juliet-kilo-lim", "editor", 1),
    (2, "night-shift-foxtrot", "viewer", 1),
    (3, "support-desk-echo", "admin", 1),
    (4, "field-tech-delta", "editor", 0),
    (5, "billing-clerk-charlie", "viewer", 1),
    (6, "noc-operator-bravo", "admin", 1),
    (7, "noc-operator-alpha", "editor", 1),
]
DUMMY_HASH = "$2a$10$abcdefghijklmnopqrstuuM6P0Jv9YgUu0yVpM9cPZ6qO5cH1x2yO"


def db_time(t):
    """A time in the daemon's stored form: local time with milliseconds and the UTC offset."""
    t = t.astimezone()
    off = t.strftime("%z")
    return t.strftime("%Y-%m-%d %H:%M:%S.") + f"{t.microsecond // 1000:03d}" + off[:3] + ":" + off[3:]


def seed_accounts(path):
    day = datetime.timedelta(days=1)
    base = datetime.datetime(2025, 5, 1, 12, 0, tzinfo=datetime.timezone.utc)
    with sqlite3.connect(path) as db:
        for i, name, role, active in ACCOUNTS:
            created = base + i * day
            db.execute("INSERT OR REPLACE INTO admin_accounts (id, username, password, role, is_active, last_login, "
                       "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       (i, name, DUMMY_HASH, role, active, db_time(created + 31 * day), db_time(created)))


def seed_sessions(path, n):
    """n running sessions with their clients. Their lengths are spread by the second, so each
    second about 1/30 of them reach a progress write (every 30 s of remaining time)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    with sqlite3.connect(path) as db:
        for i in range(n):
            mac = "02:00:00:%02X:%02X:%02X" % ((i >> 16) & 255, (i >> 8) & 255, i & 255)
            ip = f"10.{64 + (i >> 16)}.{(i >> 8) & 255}.{i & 255}"
            secs = 7200 + i % 3600
            cur = db.execute("INSERT INTO clients (mac, ip_address, first_seen, last_seen) VALUES (?, ?, ?, ?)",
                             (mac, ip, db_time(now), db_time(now)))
            db.execute("INSERT INTO sessions (client_id, mac, ip_address, type, started_at, expires_at, remaining_secs, "
                       "is_active, created_at, updated_at) VALUES (?, ?, ?, 'coin', ?, ?, ?, 1, ?, ?)",
                       (cur.lastrowid, mac, ip, db_time(now), db_time(now + datetime.timedelta(seconds=secs)), secs,
                        db_time(now), db_time(now)))


def build_goserver():
    out = os.path.join(ROOT, "build", "bench", "goserver")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode", GOFLAGS="",
               GOCACHE=os.path.join(ROOT, "build", "gocache"))
    subprocess.run(["go", "build", "-o", out, os.path.join(HERE, "goserver", "main.go")],
                   cwd=os.path.join(HERE, "goserver"), env=env, check=True)
    return out


def pids_named(ns, name):
    pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == name:
                    out.append(pid)
        except FileNotFoundError:
            pass
    return out


def wrk(ns, url, pids, headers=()):
    cmd = ["ip", "netns", "exec", ns, "wrk", "-t2", "-c64", "-d" + DURATION + "s", "--latency"]
    for h in headers:
        cmd += ["-H", h]
    cpu0 = cpu_secs(*pids)
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    cpu = cpu_secs(*pids) - cpu0
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = int(non2xx.group(1)) if non2xx else 0
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if sock:
        errors += sum(int(g) for g in sock.groups())
    return {"rps": rps, "p99": float(p99.group(1)) * scale, "cpu": cpu / requests * 1e6, "errors": errors}


def row(path, name, r):
    print(f"{path:<22}{name:<12}{r['rps']:>10.0f}{r['p99']:>9.2f}{r['cpu']:>12.1f}{r['errors']:>8}", flush=True)


def wait_restored(gw, n):
    """Waits until the daemon has restored all n sessions (firewall and shaping for each)."""
    deadline = time.monotonic() + max(120, 2 * n)
    while time.monotonic() < deadline:
        # The session manager logs to standard error, as text.
        if sum("session_manager: restored active session" in line for line in list(gw.stderr_lines)) >= n:
            return True
        time.sleep(1)
    return False


def main():
    missing = [t for t in ("wrk", "nginx", "go") if not shutil.which(t)]
    if missing:
        print(f"missing {', '.join(missing)}: apt-get install wrk nginx golang-go golang-github-mattn-go-sqlite3-dev")
        return 1
    goserver = build_goserver()
    gw = Gateway({"admin": {"secret": SECRET}})
    tmp = tempfile.mkdtemp(prefix="zz-bench-http-")
    os.chmod(tmp, 0o755)  # nginx's workers run as www-data
    peers = []
    try:
        # A first start creates the database; the accounts go in while the daemon is down.
        gw.start()
        gw.wait_http()
        gw.stop()
        seed_accounts(gw.db_path)
        gw.start()
        gw.wait_http()
        auth = "Bearer " + sign_token(SECRET)
        os.makedirs(os.path.join(tmp, "www", "api", "admin"))
        for path in ("/health", "/api/admin/accounts"):
            status, _, body = gw.request("GET", path, headers={"Authorization": auth})
            with open(os.path.join(tmp, "www") + path, "wb") as f:
                f.write(body)
        print(f"list body: {len(body)} bytes, {body.count(b'username')} accounts")
        with open(os.path.join(tmp, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(dir=tmp))
        ns = gw.ns.name
        peers.append(subprocess.Popen(["ip", "netns", "exec", ns, "nginx", "-c", os.path.join(tmp, "nginx.conf"),
                                       "-g", "daemon off;"]))
        peers.append(subprocess.Popen(["ip", "netns", "exec", ns, goserver, "-listen", f"127.0.0.1:{GO_PORT}",
                                       "-db", gw.db_path, "-secret", SECRET]))
        time.sleep(1)
        servers = {
            # ip netns exec and the sandbox exec into the daemon, so the child is the daemon itself.
            "zazozozuro": (3000, lambda: [gw.proc.pid]),
            "nginx": (8080, lambda: pids_named(ns, "nginx")),
            "go": (GO_PORT, lambda: pids_named(ns, "goserver")),
        }
        list_headers = ("Authorization: " + auth,)
        print(f"{'path':<22}{'server':<12}{'req/s':>10}{'p99 ms':>9}{'CPU us/req':>12}{'errors':>8}")
        quiet = {}
        for path, headers in (("/health", ()), ("/api/admin/accounts", list_headers)):
            results = {}
            for name, (port, pids) in servers.items():
                results[name] = wrk(ns, f"http://127.0.0.1:{port}{path}", pids(), headers)
                row(path, name, results[name])
            ours, ng = results["zazozozuro"], results["nginx"]
            print(f"{path:<22}{'ours/nginx':<12}{ours['rps'] / ng['rps']:>10.2f}{ours['p99'] / ng['p99']:>9.2f}"
                  f"{ours['cpu'] / ng['cpu']:>12.2f}", flush=True)
            quiet = results

        # The same list while the session clock writes progress for SESSIONS running sessions.
        gw.stop()
        seed_sessions(gw.db_path, SESSIONS)
        gw.start()
        # Sessions are restored (firewall and shaping, some 40 ms each here) before the server starts.
        gw.wait_http(timeout=120 + SESSIONS // 10)
        if not wait_restored(gw, SESSIONS):
            print("the daemon did not restore every session in time")
        path = "/api/admin/accounts"
        print(f"-- {path} while the session clock writes {SESSIONS} sessions' progress")
        for name in ("zazozozuro", "go"):
            port, pids = servers[name]
            r = wrk(ns, f"http://127.0.0.1:{port}{path}", pids(), list_headers)
            row("list, clock busy", name, r)
            print(f"{'list, clock busy':<22}{'busy/quiet':<12}{'':>10}{r['p99'] / quiet[name]['p99']:>9.2f}", flush=True)
        # The dashboard's live-session list itself (every running session with its client).
        path = "/api/admin/sessions"
        port, pids = servers["zazozozuro"]
        status, _, body = gw.request("GET", path, headers={"Authorization": auth})
        print(f"-- {path}: {len(body)} bytes, status {status}")
        row("session list", "zazozozuro", wrk(ns, f"http://127.0.0.1:{port}{path}", pids(), list_headers))
        with sqlite3.connect(gw.db_path) as db:
            active, written = db.execute("SELECT count(*), sum(updated_at != created_at) FROM sessions "
                                         "WHERE is_active = 1").fetchone()
        print(f"running sessions: {active}, with progress written by the clock: {written}")
    finally:
        for p in peers:
            p.terminate()
            p.wait()
        gw.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
