#!/usr/bin/python3
"""Soak: mixed load against the real daemon in the namespace lab for a long time, sampling the
daemon's resident memory, open descriptors and threads.

    bench/soak.py [--minutes 60] [--out DIR] [--sessions 500] [--backup-every 600]

The mix, each part at a steady rate from its own thread (rates at the top of this file):
  - 500 running sessions ticking (seeded), 10 of them on client namespaces of the LAN;
  - admin API requests on keep-alive connections (lists, dashboard, status pages, chat);
  - session churn: transfers to other devices and back, pause and resume, extensions;
  - RADIUS authentication and accounting (start, interim, stop) from radclient;
  - SNMP walks from snmpwalk;
  - 50 websockets: admin ones (every tick) and portal ones from the LAN clients (their own
    ticks), each closed and opened again every few minutes;
  - PPPoE link events through the hook endpoints (ip-up, ip-down) on veth links;
  - a backup every 10 minutes.
Every request that fails, times out or answers the wrong status counts as an error; so does a
websocket that closes by itself or stays silent. Samples go to OUT/samples.csv every 10 s; the
summary (OUT/summary.json and stdout) gives RSS at the end of the warm-up and at the end, its
slope, the database's growth, and the ranges of descriptors and threads.

Needs root (network and mount namespaces), radclient, snmpwalk and python3-websockets; the
daemon is build/zazozozuro (ZZ_BINARY to change). Never part of scripts/test.
"""

import argparse
import asyncio
import collections
import ctypes
import datetime
import gzip
import io
import json
import os
import random
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import http.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from harness import HERE, SOURCE_DIR, Lab, db_time, seed_sessions, sign_token  # noqa: E402
from proc_stats import cpu_secs, rss_kib  # noqa: E402

import websockets  # noqa: E402

SECRET = "soak-admin-secret"
RADIUS_SECRET = "soak-radius-secret"
COMMUNITY = "soak-community"
PORT = 3000

ADMIN_PER_SEC = 20          # admin API requests
RADIUS_BATCH = 10           # authentications and as many accounting requests, every second
SNMP_EVERY = 15             # seconds between walks
CHURN_EVERY = 2             # seconds between session actions
PPPOE_EVERY = 5             # seconds between link events
PPPOE_LINKS = 20
SUBSCRIBERS = 100
LAN_CLIENTS = 10            # client namespaces; each holds PORTAL_PER_CLIENT portal websockets
PORTAL_PER_CLIENT = 4
ADMIN_SOCKETS = 10
WS_LIFETIME = (60, 300)     # seconds a websocket stays open before it is closed and opened again
WS_SILENCE = 30             # seconds without a frame that count as a stalled websocket
SAMPLE_EVERY = 10

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


def enter(ns):
    """Moves the calling thread (and what it starts) into the network namespace `ns`."""
    fd = os.open(f"/run/netns/{ns.name}", os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.ok = collections.Counter()
        self.errors = collections.Counter()
        self.examples = {}
        self.latency = collections.defaultdict(list)

    def good(self, kind, n=1, secs=None):
        with self.lock:
            self.ok[kind] += n
            if secs is not None and len(self.latency[kind]) < 200000:
                self.latency[kind].append(secs)

    def bad(self, kind, what, n=1):
        with self.lock:
            self.errors[kind] += n
            self.examples.setdefault(kind, [])
            if len(self.examples[kind]) < 5:
                self.examples[kind].append(f"{datetime.datetime.now():%H:%M:%S} {what}")


class Soak:
    def __init__(self, args):
        self.args = args
        self.stats = Stats()
        self.stop = threading.Event()
        self.token = sign_token(SECRET, lifetime=10 * 86400)
        self.sessions = []      # MACs with a running session, guarded by self.mu
        self.spare = []         # MACs with none, where transfers go
        self.mu = threading.Lock()
        self.threads = []

    # ---- set-up

    def setup(self):
        config = {
            "network": {"wan": {"interface": "eth0"}, "lan": {"interface": "eth1", "ip": Lab.LAN_GW}},
            "bandwidth": {"globalDownKbps": 100000, "defaultUpKbps": 5000},
            "admin": {"secret": SECRET},
            "radius": {"enabled": True, "sharedSecret": RADIUS_SECRET},
            "snmp": {"enabled": True, "community": COMMUNITY, "port": 161},
            "pppoe": {"enabled": True, "interface": "eth1"},
        }
        self.lab = Lab(config)
        self.gw = self.lab.gateway
        shutil.copytree(os.path.join(SOURCE_DIR, "dist", "scripts"), self.gw.opt("scripts"))
        self.clients = [self.lab.client] + [self.lab.add_client(f"10.0.0.{11 + i}") for i in range(LAN_CLIENTS - 1)]
        # A first start creates the database; the sessions are seeded while it is down.
        self.start_daemon()
        self.gw.wait_for("database migrated")
        assert self.gw.stop() == 0, self.gw.log_text()
        pairs = [(c.mac.upper(), c.ip) for c in self.clients]
        for i in range(self.args.sessions - len(pairs)):
            pairs.append((f"02:5A:00:00:{i >> 8:02X}:{i & 255:02X}", f"10.0.0.{100 + i % 150}"))
        seed_sessions(self.gw.db_path, pairs, 2 * 86400)  # extensions stay under the 72-hour cap
        now = datetime.datetime.now(datetime.timezone.utc)
        with sqlite3.connect(self.gw.db_path) as db:
            db.executemany("INSERT INTO subscribers (username, password, speed_down_kbps, speed_up_kbps, expires_at,"
                           " is_active, assigned_ip, created_at, updated_at) VALUES (?, ?, 10000, 2000, ?, 1, '', ?, ?)",
                           [(f"sub{i}", f"pw{i}", db_time(now + datetime.timedelta(days=30)), db_time(now),
                             db_time(now)) for i in range(SUBSCRIBERS)])
        self.sessions = [m for m, _ in pairs[len(self.clients):]]
        self.spare = [f"02:5B:00:00:{i >> 8:02X}:{i & 255:02X}" for i in range(self.args.sessions)]
        for i in range(PPPOE_LINKS):
            self.lab.gw.run("ip", "link", "add", f"ppp{i}", "type", "veth", "peer", "name", f"pppeer{i}")
            self.lab.gw.run("ip", "link", "set", f"ppp{i}", "up")
        self.start_daemon()
        self.gw.wait_http(timeout=600)  # restoring 500 sessions comes first
        self.gw.wait_for("radius: server started")
        conn = self.connect()
        status, out = self.call(conn, "GET", "/api/admin/sessions")
        assert status == 200, (status, out)
        print(f"soak: daemon pid {self.pid}, {len(json.loads(out))} sessions, {SUBSCRIBERS} subscribers",
              flush=True)

    def start_daemon(self):
        path = ":".join([os.path.join(HERE, "stubs-pppoe"), os.path.join(HERE, "stubs"),
                         os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")])
        self.gw.start(env={"PATH": path, "ZZ_CALLS": "/dev/null"})
        # ip netns exec and the sandbox exec into the daemon: the child is the daemon itself.
        self.pid = self.gw.proc.pid

    # ---- HTTP on keep-alive connections from the gateway's namespace (the calling thread is there)

    def connect(self):
        enter(self.gw.ns)
        return http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)

    def call(self, conn, method, path, body=None, headers=None):
        h = {"Authorization": "Bearer " + self.token}
        if body is not None:
            h["Content-Type"] = "application/json"
            body = json.dumps(body)
        h.update(headers or {})
        try:
            conn.request(method, path, body=body, headers=h)
            res = conn.getresponse()
            return res.status, res.read()
        except (OSError, http.client.HTTPException):
            conn.close()  # reconnects on the next request
            raise

    def timed(self, kind, conn, method, path, body=None, want=(200,), headers=None):
        t = time.monotonic()
        try:
            status, out = self.call(conn, method, path, body, headers)
        except (OSError, http.client.HTTPException) as e:
            self.stats.bad(kind, f"{method} {path}: {e!r}")
            return None
        if status not in want:
            self.stats.bad(kind, f"{method} {path}: {status} {out[:200]!r}")
            return None
        self.stats.good(kind, secs=time.monotonic() - t)
        return out

    def every(self, seconds, fn, kind):
        """Runs fn() every `seconds` until the end, keeping the pace whatever one call takes."""
        nxt = time.monotonic()
        while not self.stop.is_set():
            try:
                fn()
            except Exception as e:  # a peer tool that hangs, and the like: counted, and on to the next
                self.stats.bad(kind, repr(e)[:300])
            nxt += seconds
            self.stop.wait(max(0.0, nxt - time.monotonic()))

    def spawn(self, fn, *a):
        t = threading.Thread(target=fn, args=a, daemon=True)
        t.start()
        self.threads.append(t)

    # ---- the load

    def admin_load(self):
        conn = self.connect()
        gets = ["/api/admin/sessions?limit=50", "/api/admin/sessions?page=3&limit=100", "/api/admin/clients?limit=50",
                "/api/admin/subscribers", "/api/admin/dashboard", "/api/admin/radius/status",
                "/api/admin/snmp/status", "/api/admin/settings", "/api/admin/chat/unread",
                "/api/admin/radius/accounting", "/api/admin/pppoe/status", "/api/admin/walled-garden",
                "/api/admin/schedules", "/api/admin/accounts", "/api/system/info", "/health"]
        n = [0]

        def one():
            n[0] += 1
            if n[0] % 10 == 0:
                mac = random.choice(self.sessions)
                self.timed("admin", conn, "POST", f"/api/admin/chat/{mac}", {"message": f"soak {n[0]}"},
                           want=(200, 201))
            else:
                self.timed("admin", conn, "GET", gets[n[0] % len(gets)])
        self.every(1.0 / ADMIN_PER_SEC, one, "admin")

    def churn(self):
        conn = self.connect()
        n = [0]

        def one():
            n[0] += 1
            with self.mu:
                i = random.randrange(len(self.sessions))
                mac = self.sessions[i]
            kind = n[0] % 4
            if kind == 0:  # to another device; the session's old MAC becomes a spare one
                with self.mu:
                    j = random.randrange(len(self.spare))
                    to = self.spare[j]
                ip = f"10.0.0.{100 + random.randrange(150)}"
                if self.timed("churn", conn, "POST", f"/api/admin/sessions/{mac}/transfer",
                              {"newMac": to, "newIp": ip}) is not None:
                    with self.mu:
                        self.sessions[i], self.spare[j] = to, mac
            elif kind == 1:
                self.timed("churn", conn, "POST", f"/api/admin/sessions/{mac}/pause")
                self.timed("churn", conn, "POST", f"/api/admin/sessions/{mac}/resume")
            elif kind == 2:
                self.timed("churn", conn, "POST", f"/api/admin/sessions/{mac}/extend", {"minutes": 1})
            else:
                self.timed("churn", conn, "GET", f"/api/admin/chat/{mac}")
        self.every(CHURN_EVERY, one, "churn")

    def radius_load(self):
        enter(self.gw.ns)
        n = [0]

        def one():
            auth, acct = [], []
            for _ in range(RADIUS_BATCH):
                n[0] += 1
                i = n[0] % SUBSCRIBERS
                auth.append(f'User-Name = "sub{i}", User-Password = "pw{i}"')
                status = ("Start", "Interim-Update", "Stop")[n[0] % 3]
                acct.append(f'User-Name = "sub{i}", Acct-Status-Type = {status}, Acct-Session-Id = "soak-{n[0] // 3}", '
                            f'NAS-IP-Address = 127.0.0.1, Framed-IP-Address = 10.64.{i >> 8}.{i & 255}, '
                            f'Acct-Input-Octets = {n[0] * 1000}, Acct-Output-Octets = {n[0] * 3000}, '
                            f'Acct-Session-Time = {n[0] % 3600}')
            for kind, port, lines, answer in (("radius-auth", 1812, auth, "Received Access-Accept"),
                                              ("radius-acct", 1813, acct, "Received Accounting-Response")):
                res = subprocess.run(["radclient", "-x", "-r", "2", "-t", "3", "-p", str(RADIUS_BATCH),
                                      f"127.0.0.1:{port}", "auth" if port == 1812 else "acct", RADIUS_SECRET],
                                     input="\n\n".join(lines) + "\n", capture_output=True, text=True, timeout=60)
                got = res.stdout.count(answer)
                if got:
                    self.stats.good(kind, got)
                if got < len(lines):
                    self.stats.bad(kind, f"{len(lines) - got} of {len(lines)} unanswered: "
                                   f"{(res.stderr or res.stdout)[-300:]!r}", len(lines) - got)
        self.every(1.0, one, "radius")

    def snmp_load(self):
        enter(self.gw.ns)

        def one():
            t = time.monotonic()
            res = subprocess.run(["snmpbulkwalk", "-v2c", "-c", COMMUNITY, "-t", "5", "-r", "1", "-On",
                                  "127.0.0.1", ".1.3.6.1"], capture_output=True, text=True, timeout=120)
            lines = res.stdout.count("\n")
            if res.returncode != 0 or lines < 10:
                self.stats.bad("snmp-walk", f"rc {res.returncode}, {lines} lines: {res.stderr[-200:]!r}")
            else:
                self.stats.good("snmp-walk", secs=time.monotonic() - t)
                self.stats.good("snmp-varbinds", lines)
        self.every(SNMP_EVERY, one, "snmp-walk")

    def pppoe_load(self):
        conn = self.connect()
        up = {}
        n = [0]

        def one():
            n[0] += 1
            link = n[0] % PPPOE_LINKS
            user = f"sub{link}"
            q = f"username={user}&ip=10.0.1.{10 + link}&interface=ppp{link}"
            hdr = {"X-Internal-Token": SECRET}
            if up.get(link):
                ok = self.timed("pppoe", conn, "POST", f"/api/internal/pppoe/ip-down?{q}", headers=hdr)
            else:
                ok = self.timed("pppoe", conn, "POST", f"/api/internal/pppoe/ip-up?{q}", headers=hdr)
            if ok is not None:
                up[link] = not up.get(link)
        self.every(PPPOE_EVERY, one, "pppoe")

    def backups(self):
        enter(self.gw.ns)

        def one():
            # A connection of its own each time: between two backups a kept-alive one would be past
            # the server's idle timeout, closed, and the request lost on it.
            conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
            out = self.timed("backup", conn, "POST", "/api/system/backup")
            conn.close()
            if out is None:
                return
            try:
                with tarfile.open(fileobj=io.BytesIO(gzip.decompress(out))) as tar:
                    names = tar.getnames()
                if not any(n.endswith("zovadido.db") for n in names):
                    self.stats.bad("backup-archive", f"no database in {names[:10]}")
                else:
                    self.stats.good("backup-bytes", len(out))
            except (OSError, tarfile.TarError, EOFError) as e:
                self.stats.bad("backup-archive", repr(e))
        # The first one after a quarter of the period, then every period.
        if not self.stop.wait(self.args.backup_every / 4):
            self.every(self.args.backup_every, one, "backup")

    def websockets_in(self, ns, url, count, subprotocols):
        """`count` websockets from namespace `ns`, each reopened after a while."""
        enter(ns)

        async def holder(k):
            rng = random.Random(hash((ns.name, k)))
            while not self.stop.is_set():
                life = rng.uniform(*WS_LIFETIME)
                try:
                    async with websockets.connect(url, open_timeout=15, subprotocols=subprotocols or None,
                                                  max_size=2 ** 20, close_timeout=5) as ws:
                        self.stats.good("ws-open")
                        end = time.monotonic() + life
                        frames = 0
                        while not self.stop.is_set() and (left := end - time.monotonic()) > 0:
                            try:
                                await asyncio.wait_for(ws.recv(), min(left, WS_SILENCE))
                                frames += 1
                            except asyncio.TimeoutError:
                                if end - time.monotonic() > 0:
                                    self.stats.bad("ws", f"{url}: silent for {WS_SILENCE} s")
                                    break
                        self.stats.good("ws-frames", frames)
                except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as e:
                    self.stats.bad("ws", f"{url}: {e!r}")
                    await asyncio.sleep(1)

        async def main():
            await asyncio.gather(*(holder(k) for k in range(count)))
        asyncio.run(main())

    def sampler(self, out):
        f = open(os.path.join(out, "samples.csv"), "w")
        f.write("elapsed_s,rss_kib,fds,threads,cpu_s,db_bytes,wal_bytes,requests_ok,errors\n")
        t0 = time.monotonic()
        self.samples = []

        def one():
            pid = self.pid
            try:
                fds = len(os.listdir(f"/proc/{pid}/fd"))
                with open(f"/proc/{pid}/status") as st:
                    threads = next(int(line.split()[1]) for line in st if line.startswith("Threads:"))
                row = (round(time.monotonic() - t0), rss_kib(pid), fds, threads, round(cpu_secs(pid), 1),
                       size(self.gw.db_path), size(self.gw.db_path + "-wal"),
                       sum(self.stats.ok.values()), sum(self.stats.errors.values()))
            except (OSError, StopIteration) as e:
                self.stats.bad("daemon", f"cannot sample: {e!r}")
                return
            self.samples.append(row)
            f.write(",".join(map(str, row)) + "\n")
            f.flush()
        self.every(SAMPLE_EVERY, one, "daemon")
        f.close()

    # ---- the run

    def run(self):
        os.makedirs(self.args.out, exist_ok=True)
        # SIGTERM ends the run like its end: the lab's namespaces and the daemon go with it.
        signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
        try:
            return self.soak(self.args.out)
        finally:
            self.stop.set()
            if hasattr(self, "lab"):
                self.lab.close()

    def soak(self, out):
        t0 = time.monotonic()
        self.setup()
        print(f"soak: set-up took {time.monotonic() - t0:.0f} s", flush=True)
        self.spawn(self.sampler, out)
        self.spawn(self.admin_load)
        self.spawn(self.churn)
        self.spawn(self.radius_load)
        self.spawn(self.snmp_load)
        self.spawn(self.pppoe_load)
        self.spawn(self.backups)
        self.spawn(self.websockets_in, self.gw.ns, f"ws://127.0.0.1:{PORT}/ws/admin", ADMIN_SOCKETS,
                   ["access_token", self.token])
        for c in self.clients:
            self.spawn(self.websockets_in, c, f"ws://{Lab.LAN_GW}:{PORT}/ws/portal", PORTAL_PER_CLIENT, None)
        end = time.monotonic() + self.args.minutes * 60
        last = 0
        while time.monotonic() < end:
            time.sleep(min(30, max(0, end - time.monotonic())))
            if self.gw.proc.poll() is not None:
                self.stats.bad("daemon", f"ended with {self.gw.proc.returncode}")
                break
            if time.monotonic() - last >= self.args.report_every and self.samples:
                last = time.monotonic()
                s = self.samples[-1]
                print(f"soak: {s[0] / 60:.0f} min: rss {s[1] / 1024:.1f} MiB, fds {s[2]}, threads {s[3]}, "
                      f"db {s[5] / 1e6:.1f} MB, ok {s[7]}, errors {s[8]} {dict(self.stats.errors)}", flush=True)
        self.stop.set()
        deadline = time.monotonic() + 120
        for t in self.threads:
            t.join(timeout=max(0.1, deadline - time.monotonic()))
        status = self.gw.stop(timeout=60) if self.gw.proc.poll() is None else self.gw.proc.returncode
        summary = self.summary(status)
        with open(os.path.join(out, "summary.json"), "w") as f:
            json.dump(summary, f, indent=2)
        with open(os.path.join(out, "daemon.log"), "w") as f:
            f.write(self.gw.log_text())
        print(json.dumps(summary, indent=2))
        return 0 if summary["errors"] == 0 and status == 0 else 1

    def summary(self, status):
        s = self.samples
        warm = next((r for r in s if r[0] >= self.args.warmup * 60), s[0] if s else None)
        last = s[-1] if s else None
        after = [r for r in s if r[0] >= warm[0]] if warm else []
        slope = None
        if len(after) >= 3:
            xs = [r[0] / 3600 for r in after]
            ys = [r[1] / 1024 for r in after]
            mx, my = statistics.fmean(xs), statistics.fmean(ys)
            slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
        records = self.gw.records()
        levels = collections.Counter(r.get("level") for r in records)
        bad_msgs = collections.Counter(r.get("msg") for r in records if str(r.get("level")).upper() in ("ERROR", "WARN"))
        lat = {k: {"median_ms": round(1000 * statistics.median(v), 1),
                   "p99_ms": round(1000 * sorted(v)[int(0.99 * (len(v) - 1))], 1)}
               for k, v in self.stats.latency.items() if v}
        return {
            "minutes": self.args.minutes, "sessions": self.args.sessions, "daemon_exit": status,
            "ok": dict(self.stats.ok), "errors": sum(self.stats.errors.values()),
            "errors_by_kind": dict(self.stats.errors), "error_examples": self.stats.examples,
            "latency": lat,
            "rss_mib": {"after_warmup": warm and round(warm[1] / 1024, 2), "end": last and round(last[1] / 1024, 2),
                        "max": s and round(max(r[1] for r in s) / 1024, 2),
                        "slope_mib_per_hour_after_warmup": slope and round(slope, 3)},
            "db_mb": {"after_warmup": warm and round((warm[5] + warm[6]) / 1e6, 2),
                      "end": last and round((last[5] + last[6]) / 1e6, 2)},
            "fds": s and [min(r[2] for r in after), max(r[2] for r in after)],
            "threads": s and [min(r[3] for r in after), max(r[3] for r in after)],
            "cpu_s": last and last[4],
            "log_levels": dict(levels), "log_warnings_and_errors": dict(bad_msgs.most_common(15)),
        }


def size(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--minutes", type=float, default=60)
    p.add_argument("--warmup", type=float, default=5, help="minutes before the RSS baseline")
    p.add_argument("--sessions", type=int, default=500)
    p.add_argument("--backup-every", type=float, default=600, help="seconds")
    p.add_argument("--report-every", type=float, default=300, help="seconds between progress lines")
    p.add_argument("--out", default=os.path.join(SOURCE_DIR, "build", "soak"))
    args = p.parse_args()
    args.warmup = min(args.warmup, args.minutes / 4)
    sys.exit(Soak(args).run())


if __name__ == "__main__":
    main()
