#!/usr/bin/env python3
"""What one hostile LAN device costs everyone else, side by side with nginx in one run.

1. Latency: wrk from a second LAN client (2 threads, 16 connections) against GET /health and an
   authenticated GET /api/admin/accounts, first quiet, then while the first client holds its
   per-peer maximum of connections (64 idle ones, plus 8 portal websockets on the daemon), then
   while it also keeps opening more that are refused. nginx beside it serves the same bytes
   with `limit_conn` at the same 64 per address. p99 and CPU time per request are printed, and
   the ratio of each loaded p99 to the quiet one (goal: within 2x).
2. Memory: the daemon's resident memory with its budget of unauthenticated body bytes taken
   (700 half-sent login bodies of 8,000 bytes from the gateway itself, more than the budget:
   the rest are answered 503), above its idle figure (goal: under 32 MB). nginx's limit_conn
   counts only connections whose request header is in, so idle connections pass it: its
   figures show what holding costs a server that does not refuse them."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from harness import Lab, sign_token  # noqa: E402
from proc_stats import cpu_secs, rss_kib  # noqa: E402

SECRET = "bench-key"
DURATION = os.environ.get("ZZ_BENCH_SECONDS", "10")
PER_PEER = 64
NGINX_PORT = 8080
CONFIG = {
    "network": {"wan": {"interface": "eth0"}, "lan": {"interface": "eth1", "ip": Lab.LAN_GW}},
    "admin": {"secret": SECRET},
}

NGINX_CONF = """
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 100000;
  limit_conn_zone $binary_remote_addr zone=peer:1m;
  server {{
    listen {ip}:{port};
    limit_conn peer {per_peer};
    root {dir}/www;
    location = /health {{ default_type application/json; }}
    location = /api/admin/accounts {{ default_type application/json; }}
  }}
}}
"""

# Holds `count` idle connections and `ws` portal websocket upgrades to host:port; with
# "churn", keeps opening further connections (each refused or closed at once) until stdin
# closes. Prints {"held": n, "ws": upgraded} once everything is open.
HOLDER = r"""
import json, select, socket, sys, threading
host, port, count, ws, churn = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "churn"
UPGRADE = (b"GET /ws/portal HTTP/1.1\r\nHost: gw\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
held, upgraded = [], 0
for i in range(ws):
    s = socket.create_connection((host, port), timeout=5)
    s.sendall(UPGRADE)
    upgraded += s.recv(64).startswith(b"HTTP/1.1 101")
    held.append(s)
for i in range(count):
    held.append(socket.create_connection((host, port), timeout=5))
stop = threading.Event()
def knock():
    while not stop.is_set():
        try:
            s = socket.create_connection((host, port), timeout=1)
            s.recv(64)
            s.close()
        except OSError:
            pass
if churn:
    threading.Thread(target=knock, daemon=True).start()
print(json.dumps({"held": len(held), "ws": upgraded}), flush=True)
sys.stdin.read()
stop.set()
"""

# 700 half-sent login bodies of 8,000 bytes from the gateway itself (5.6 MB, past the daemon's
# budget of 4 MiB); prints how many the daemon waits for and how many it refused, and holds them
# until stdin closes.
BODIES = r"""
import collections, json, resource, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
head = b"POST /api/admin/login HTTP/1.1\r\nHost: gw\r\nContent-Type: application/json\r\nContent-Length: 8000\r\n\r\n"
held = []
for i in range(700):
    s = socket.create_connection(("127.0.0.1", 3000), timeout=5)
    s.sendall(head + b"x" * 7900)
    held.append(s)
time.sleep(2)
seen = collections.Counter()
for s in held:
    s.setblocking(False)
    try:
        first = s.recv(64)
        seen[first.split(b" ")[1].decode() if first.startswith(b"HTTP/1.1 ") else "closed"] += 1
    except BlockingIOError:
        seen["held"] += 1
print(json.dumps(seen), flush=True)
sys.stdin.read()
"""


def pids_named(ns, name):
    out = []
    for pid in subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split():
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == name:
                    out.append(int(pid))
        except FileNotFoundError:
            pass
    return out


def wrk(ns, url, pids, headers=()):
    cmd = ["ip", "netns", "exec", ns, "wrk", "-t2", "-c16", "-d" + DURATION + "s", "--latency"]
    for h in headers:
        cmd += ["-H", h]
    cpu0 = cpu_secs(*pids)
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    cpu = cpu_secs(*pids) - cpu0
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    errors = (int(non2xx.group(1)) if non2xx else 0) + (sum(map(int, sock.groups())) if sock else 0)
    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "p99": float(p99.group(1)) * scale, "cpu": cpu / max(requests, 1) * 1e6, "errors": errors}


def hold(ns, port, ws, mode):
    p = subprocess.Popen(["ip", "netns", "exec", ns.name, "/usr/bin/python3", "-c", HOLDER, Lab.LAN_GW, str(port),
                          str(PER_PEER - ws), str(ws), mode], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    info = json.loads(p.stdout.readline())
    return p, info


def release(p):
    p.stdin.close()
    p.wait(20)
    time.sleep(1)


def main():
    missing = [t for t in ("wrk", "nginx") if not shutil.which(t)]
    if missing:
        print(f"missing {', '.join(missing)}: apt-get install wrk nginx-light")
        return 1
    lab = Lab(CONFIG)
    tmp = tempfile.mkdtemp(prefix="zz-bench-caps-")
    os.chmod(tmp, 0o755)
    nginx = None
    try:
        gw = lab.gateway
        holder, prober = lab.client, lab.add_client("10.0.0.11")
        gw.start(no_cake=True)
        gw.wait_http()
        auth = "Bearer " + sign_token(SECRET)
        os.makedirs(os.path.join(tmp, "www", "api", "admin"))
        for path in ("/health", "/api/admin/accounts"):
            _, _, body = gw.request("GET", path, headers={"Authorization": auth})
            with open(os.path.join(tmp, "www") + path, "wb") as f:
                f.write(body)
        with open(os.path.join(tmp, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(dir=tmp, ip=Lab.LAN_GW, port=NGINX_PORT, per_peer=PER_PEER))
        nginx = subprocess.Popen(["ip", "netns", "exec", lab.gw.name, "nginx", "-c", os.path.join(tmp, "nginx.conf"),
                                  "-g", "daemon off;"])
        time.sleep(1)
        servers = {"zazozozuro": (3000, lambda: [gw.proc.pid]), "nginx": (NGINX_PORT, lambda: pids_named(lab.gw.name, "nginx"))}
        paths = (("/health", ()), ("/api/admin/accounts", ("Authorization: " + auth,)))

        # A short run first: the first connections to a fresh server are not what is measured.
        for name, (port, _) in servers.items():
            subprocess.run(["ip", "netns", "exec", prober.name, "wrk", "-t1", "-c4", "-d1s", f"http://{Lab.LAN_GW}:{port}/health"],
                           capture_output=True, check=True)
        results = {}
        for state in ("quiet", "held", "held+churn"):
            for name, (port, pids) in servers.items():
                p = None
                if state != "quiet":
                    # Portal websockets exist on the daemon only.
                    p, info = hold(holder, port, 8 if name == "zazozozuro" else 0, "churn" if state != "held" else "")
                    print(f"# {name}: {state}: {info}", flush=True)
                for path, headers in paths:
                    results[(path, name, state)] = wrk(prober.name, f"http://{Lab.LAN_GW}:{port}{path}", pids(), headers)
                if p:
                    release(p)

        print(f"{'path':<22}{'server':<12}{'state':<12}{'req/s':>9}{'p99 ms':>9}{'x quiet':>9}{'CPU us/req':>12}{'errors':>8}")
        for path, _ in paths:
            for name in servers:
                quiet = results[(path, name, "quiet")]["p99"]
                for state in ("quiet", "held", "held+churn"):
                    r = results[(path, name, state)]
                    print(f"{path:<22}{name:<12}{state:<12}{r['rps']:>9.0f}{r['p99']:>9.2f}{r['p99'] / quiet:>9.2f}"
                          f"{r['cpu']:>12.1f}{r['errors']:>8}")

        pid = gw.proc.pid
        time.sleep(2)
        idle = rss_kib(pid)
        p = subprocess.Popen(["ip", "netns", "exec", lab.gw.name, "/usr/bin/python3", "-c", BODIES],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = json.loads(p.stdout.readline())
        time.sleep(1)
        full = rss_kib(pid)
        release(p)
        print(f"unauthenticated bodies: {info.get('held', 0)} half-sent 8,000-byte bodies waited for, "
              f"{info.get('503', 0)} refused with 503; RSS idle {idle / 1024:.1f} MB, at the cap {full / 1024:.1f} MB, "
              f"{(full - idle) / 1024:.1f} MB above idle (goal: under 32 MB)")
        return 0
    finally:
        if nginx:
            nginx.kill()
            nginx.wait()
        lab.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
