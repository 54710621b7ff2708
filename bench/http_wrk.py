#!/usr/bin/env python3
"""HTTP throughput and latency of the daemon next to nginx serving the same bytes from files,
both on loopback inside one network namespace, measured with wrk (64 connections, 2 threads).
Paths: GET /health, and an authenticated GET /api/admin/accounts (a small JSON list).
Besides requests per second and the 99th percentile, each server's CPU time per request is
printed (user + system of its processes over the run): on a small shared machine it varies
far less from run to run than the throughput does."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from harness import Gateway, sign_token  # noqa: E402
from proc_stats import cpu_secs  # noqa: E402

SECRET = "bench-key"
DURATION = os.environ.get("ZZ_BENCH_SECONDS", "10")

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
    return rps, float(p99.group(1)) * scale, cpu / requests * 1e6, int(non2xx.group(1)) if non2xx else 0


def main():
    if not shutil.which("wrk") or not shutil.which("nginx"):
        print("wrk and nginx are needed: apt-get install wrk nginx-light")
        return 1
    gw = Gateway({"admin": {"secret": SECRET}})
    tmp = tempfile.mkdtemp(prefix="zz-bench-nginx-")
    os.chmod(tmp, 0o755)  # nginx's workers run as www-data
    nginx = None
    try:
        gw.start()
        gw.wait_http()
        auth = {"Authorization": "Bearer " + sign_token(SECRET), "Content-Type": "application/json"}
        for name, role in (("alice", "admin"), ("bob", "editor"), ("carol", "viewer")):
            gw.request("POST", "/api/admin/accounts", headers=auth,
                       body=json.dumps({"username": name, "password": "secret-" + name, "role": role}))
        os.makedirs(os.path.join(tmp, "www", "api", "admin"))
        for path in ("/health", "/api/admin/accounts"):
            _, _, body = gw.request("GET", path, headers=auth)
            with open(os.path.join(tmp, "www") + path, "wb") as f:
                f.write(body)
        with open(os.path.join(tmp, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(dir=tmp))
        nginx = subprocess.Popen(["ip", "netns", "exec", gw.ns.name, "nginx", "-c", os.path.join(tmp, "nginx.conf"),
                                  "-g", "daemon off;"])
        import time
        time.sleep(1)
        ours_pids, nginx_pids = pids_named(gw.ns.name, "zazozozuro"), pids_named(gw.ns.name, "nginx")
        print(f"{'path':<22}{'server':<12}{'req/s':>10}{'p99 ms':>9}{'CPU us/req':>12}{'errors':>8}")
        for path, headers in (("/health", ()), ("/api/admin/accounts", ("Authorization: " + auth["Authorization"],))):
            ours = wrk(gw.ns.name, "http://127.0.0.1:3000" + path, ours_pids, headers)
            theirs = wrk(gw.ns.name, "http://127.0.0.1:8080" + path, nginx_pids, headers)
            for name, (rps, p99, cpu, errors) in (("zazozozuro", ours), ("nginx", theirs)):
                print(f"{path:<22}{name:<12}{rps:>10.0f}{p99:>9.2f}{cpu:>12.1f}{errors:>8}")
            print(f"{path:<22}{'ratio':<12}{ours[0] / theirs[0]:>10.2f}")
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        gw.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
