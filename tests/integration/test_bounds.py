"""One hostile LAN device against the real daemon: a flood of sockets and websocket upgrades, slow
partial bodies, and password guesses from many IPv6 addresses. Health checks and the operator are
still served, an expiring session still ends on time, memory stays bounded, and guesses are
limited however many addresses they come from. Every flood is bounded in count and time."""

import json
import os
import subprocess
import time

from harness import Gateway, GatewayTest, Lab, LabTest, seed_session, sign_token
from test_sessions import allowed_macs, create_schema, wait_stderr

SECRET = "bounds-it-secret"
PASSWORD = "right-Pw-42"
CONFIG = {
    "network": {"wan": {"interface": "eth0"}, "lan": {"interface": "eth1", "ip": Lab.LAN_GW}},
    "bandwidth": {"globalDownKbps": 50000, "defaultUpKbps": 5000},
    "admin": {"secret": SECRET, "password": PASSWORD},
}
# The daemon under a small descriptor allowance, so that a flood of a few thousand sockets
# would reach it: caps of 768 connections, 64 per peer, 8 portal sockets per device.
DESCRIPTORS = 1024
PRLIMIT = ("prlimit", f"--nofile={DESCRIPTORS}:{DESCRIPTORS}")

# Opens up to `count` connections within `seconds`, each a websocket upgrade of /ws/portal
# ("ws") or a connection that sends nothing ("idle"), and keeps them open until its standard
# input closes. Prints what each got first: {"101": n, "429": n, "503": n, "silent": n,
# "closed": n, "connect failed": n}.
FLOOD = r"""
import collections, json, resource, select, socket, sys, time
host, port, count, seconds, kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
resource.setrlimit(resource.RLIMIT_NOFILE, (count + 64, count + 64))
UPGRADE = (b"GET /ws/portal HTTP/1.1\r\nHost: gw\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
held, seen = [], collections.Counter()
end = time.monotonic() + seconds
while len(held) + seen["connect failed"] < count and time.monotonic() < end:
    s = socket.socket()
    s.settimeout(1)
    try:
        s.connect((host, port))
        if kind == "ws":
            s.sendall(UPGRADE)
        held.append(s)
    except OSError:
        seen["connect failed"] += 1
        s.close()
time.sleep(1)
for s in held:
    s.setblocking(False)
    try:
        first = s.recv(64)
    except BlockingIOError:
        seen["silent"] += 1
        continue
    except OSError:
        first = b""
    seen[first.split(b" ")[1].decode() if first.startswith(b"HTTP/1.1 ") else "closed"] += 1
print(json.dumps(seen), flush=True)
sys.stdin.read()
"""

# For `seconds`, GET /health and an authenticated list, one after the other; prints
# [[path, status, seconds], ...]. A request that takes over 2 s counts as status 0.
PROBE = r"""
import http.client, json, sys, time
host, token, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
out, end = [], time.monotonic() + seconds
while time.monotonic() < end:
    for path, headers in (("/health", {}), ("/api/admin/sessions", {"Authorization": "Bearer " + token})):
        t0 = time.monotonic()
        try:
            c = http.client.HTTPConnection(host, 3000, timeout=2)
            c.request("GET", path, headers=headers)
            status = c.getresponse().status
            c.close()
        except OSError:
            status = 0
        out.append([path, status, round(time.monotonic() - t0, 3)])
    time.sleep(0.1)
print(json.dumps(out))
"""


def ns_python(ns, script, *args, stdin=None):
    return subprocess.Popen(["ip", "netns", "exec", ns.name, "/usr/bin/python3", "-c", script, *map(str, args)],
                            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def daemon_pid(gw):
    name = os.path.basename(os.environ.get("ZZ_BINARY", "zazozozuro"))[:15]
    for pid in subprocess.run(["ip", "netns", "pids", gw.ns.name], capture_output=True, text=True).stdout.split():
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == name:
                    return int(pid)
        except FileNotFoundError:
            pass
    raise AssertionError("daemon not found")


# A sanitized daemon's memory is mostly the sanitizer's (shadow, freed blocks held back), so
# the memory bound is checked only on a normal build.
SANITIZED = bool(os.environ.get("ASAN_OPTIONS"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class DescriptorFlood(LabTest):
    def test_one_device_cannot_take_the_descriptors_health_the_operator_or_an_expiry(self):
        lab = self.lab(CONFIG)
        attacker, device = lab.client, lab.add_client("10.0.0.11")
        create_schema(lab.gateway)
        seed_session(lab.gateway.db_path, device.mac.upper(), device.ip, 12)
        gw = lab.gateway.start(no_cake=True, wrap=PRLIMIT)
        wait_stderr(gw, "session_manager: loaded sessions", "count=1")
        gw.wait_http()
        self.assertIn(device.mac, allowed_macs(lab))
        pid = daemon_pid(gw)
        # A client's first packets on a fresh switch port may wait a second for the link.
        device.run("curl", "-s", "--max-time", "5", f"http://{Lab.LAN_GW}:3000/health")
        attacker.run("curl", "-s", "--max-time", "5", f"http://{Lab.LAN_GW}:3000/health")

        probe = ns_python(device, PROBE, Lab.LAN_GW, sign_token(SECRET), 16)
        upgrades = ns_python(attacker, FLOOD, Lab.LAN_GW, 3000, 1500, 8, "ws", stdin=subprocess.PIPE)
        idle = ns_python(attacker, FLOOD, Lab.LAN_GW, 3000, 600, 6, "idle", stdin=subprocess.PIPE)
        try:
            ws_seen = json.loads(upgrades.stdout.readline() or "{}")
            idle_seen = json.loads(idle.stdout.readline() or "{}")
            held = open_descriptors(pid)
            # The session ends on time while the device's sockets are held.
            # (The log line comes just before the firewall's clean-up.)
            wait_stderr(gw, "session_manager: session expired", f"mac={device.mac.upper()}", timeout=15)
            deadline = time.monotonic() + 3
            while device.mac in allowed_macs(lab) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertNotIn(device.mac, allowed_macs(lab))
            out, err = probe.communicate(timeout=40)
        finally:
            for p in (upgrades, idle):
                p.stdin.close()
                p.wait(20)
        self.assertEqual(probe.returncode, 0, err)
        probes = json.loads(out)
        slow = [p for p in probes if p[1] != 200 or p[2] > 1.0]
        self.assertEqual(slow, [], probes)
        self.assertGreater(len(probes), 20)

        # A few portal sockets for the device, the rest refused with 429; the daemon stays well
        # inside its allowance.
        self.assertLessEqual(ws_seen.get("101", 0), 8, ws_seen)
        self.assertGreater(ws_seen.get("429", 0), 0, ws_seen)
        # Idle connections past its share close its oldest ones: at most 64 (+ 4 of the reserve) stay.
        self.assertLessEqual(idle_seen.get("silent", 0), 68, idle_seen)
        self.assertLess(held, DESCRIPTORS - 128, (held, ws_seen, idle_seen))
        accept_lines = [line for line in gw.stderr_lines if "accept failed" in line]
        self.assertLessEqual(len(accept_lines), 1, accept_lines[:5])

        # Once the flood is gone the device gets in again.
        retry = ns_python(attacker, FLOOD, Lab.LAN_GW, 3000, 1, 3, "ws", stdin=subprocess.PIPE)
        seen = json.loads(retry.stdout.readline() or "{}")
        retry.stdin.close()
        retry.wait(10)
        self.assertEqual(seen, {"101": 1})


# `count` connections from the gateway itself, each declaring a body of `length` bytes and
# sending all but the last `short` of it; waits `seconds`, then prints what each got first, as in
# FLOOD, and holds the connections until standard input closes.
SLOW_BODIES = r"""
import collections, json, resource, socket, sys, time
count, length, short, seconds = map(int, sys.argv[1:5])
resource.setrlimit(resource.RLIMIT_NOFILE, (count + 64, count + 64))
head = ("POST /api/admin/login HTTP/1.1\r\nHost: gw\r\nContent-Type: application/json\r\n"
        f"Content-Length: {length}\r\n\r\n").encode()
body = b"x" * (length - short)
held, seen = [], collections.Counter()
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", 3000), timeout=5)
    s.sendall(head)
    s.setblocking(False)
    held.append([s, 0])
# Feed the bodies as far as the daemon takes them.
end = time.monotonic() + seconds
while time.monotonic() < end:
    for h in held:
        if h[1] < len(body):
            try:
                h[1] += h[0].send(body[h[1]:h[1] + 65536])
            except (BlockingIOError, OSError):
                pass
    time.sleep(0.01)
for s, _ in held:
    try:
        first = s.recv(64)
    except BlockingIOError:
        seen["silent"] += 1
        continue
    except OSError:
        first = b""
    seen[first.split(b" ")[1].decode() if first.startswith(b"HTTP/1.1 ") else "closed"] += 1
print(json.dumps(seen), flush=True)
sys.stdin.read()
"""


class SlowBodies(GatewayTest):
    def start(self):
        gw = self.gateway({"admin": {"secret": SECRET, "password": PASSWORD}})
        gw.start()
        gw.wait_http()
        return gw, daemon_pid(gw)

    def hold(self, gw, count, length, short, seconds):
        p = ns_python(gw.ns, SLOW_BODIES, count, length, short, seconds, stdin=subprocess.PIPE)
        self.addCleanup(lambda: (p.stdin.close(), p.wait(20)))
        return p, json.loads(p.stdout.readline() or "{}")

    def test_large_declared_bodies_without_a_token_are_refused_at_once(self):
        gw, pid = self.start()
        idle = rss_kib(pid)
        t0 = time.monotonic()
        _, seen = self.hold(gw, 100, 1 << 20, 100, 3)
        self.assertEqual(seen, {"413": 100})
        self.assertLess(time.monotonic() - t0, 10)
        # 100 x 1 MiB once stayed in memory until the read deadline.
        if not SANITIZED:
            self.assertLess(rss_kib(pid) - idle, 32 << 10)
        self.assertEqual(gw.request("GET", "/health")[0], 200)

    def test_bodies_waited_for_are_capped_in_total(self):
        gw, pid = self.start()
        idle = rss_kib(pid)
        # 700 half-sent bodies of 8,000 bytes: 5.6 MB, past the 4 MiB budget.
        _, seen = self.hold(gw, 700, 8000, 100, 3)
        held = rss_kib(pid)
        self.assertGreater(seen.get("503", 0), 100, seen)
        self.assertGreater(seen.get("silent", 0), 400, seen)
        self.assertEqual(seen.get("503", 0) + seen.get("silent", 0), 700, seen)
        if not SANITIZED:
            self.assertLess(held - idle, 32 << 10, (idle, held))
        # Health checks and a login whose body comes whole still get through.
        self.assertEqual(gw.request("GET", "/health")[0], 200)
        status, _, body = gw.request("POST", "/api/admin/login", body=json.dumps({"password": PASSWORD}))
        self.assertEqual(status, 200, body)


# Tries each (source address, password) pair in turn; prints the statuses.
GUESSES = r"""
import http.client, json, socket, sys
host, pairs = sys.argv[1], json.loads(sys.argv[2])
out = []
for source, password in pairs:
    c = http.client.HTTPConnection(host, 3000, timeout=10, source_address=(source, 0))
    c.request("POST", "/api/admin/login", body=json.dumps({"password": password}),
              headers={"Content-Type": "application/json"})
    r = c.getresponse()
    out.append([r.status, json.loads(r.read())])
    c.close()
print(json.dumps(out))
"""


class GuessesFromManyAddresses(LabTest):
    def guess(self, client, pairs):
        p = ns_python(client, GUESSES, "2001:db8:1::1", json.dumps(pairs))
        out, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 0, err)
        return json.loads(out)

    def test_an_ipv6_device_gets_no_more_guesses_than_its_budget(self):
        lab = self.lab(CONFIG)
        lab.gw.run("ip", "-6", "addr", "add", "2001:db8:1::1/48", "dev", "eth1", "nodad")
        client = lab.client
        # 60 addresses in the client's /64, and one in each of 20 further /64s of the LAN's /48.
        own = [f"2001:db8:1:1::{i:x}" for i in range(1, 61)]
        spread = [f"2001:db8:1:{n:x}::1" for n in range(2, 22)]
        batch = "\n".join(f"address add {a}/48 dev eth0 nodad" for a in own + spread)
        client.run("ip", "-6", "-batch", "-", input=batch)
        gw = lab.gateway.start(no_cake=True)
        gw.wait_http()

        # Four guesses from each of 60 addresses of one /64: only the first five are answered 401.
        first = self.guess(client, [[a, "wrong"] for a in own[:60] for _ in range(4)][:12])
        self.assertEqual([s for s, _ in first], [401] * 5 + [429] * 7, first)
        self.assertEqual(first[-1][1], {"error": "too many login attempts, please try again later"})
        # The right password from that /64 waits too; another /64 is not held up.
        (locked, _), (other, token) = self.guess(client, [[own[59], PASSWORD], [spread[0], PASSWORD]])
        self.assertEqual((locked, other), (429, 200))
        self.assertIn("token", token)

        # Fifteen more wrong guesses, one from each further /64, make twenty in five minutes:
        # from then on every peer waits, IPv4 ones and the gateway itself included.
        more = self.guess(client, [[a, "wrong"] for a in spread[1:16]] + [[spread[16], PASSWORD]])
        self.assertEqual([s for s, _ in more], [401] * 15 + [429], more)
        status, _, body = gw.request("POST", "/api/admin/login", body=json.dumps({"password": PASSWORD}))
        self.assertEqual((status, json.loads(body)), (429, {"error": "too many login attempts, please try again later"}))


class TokensAfterAPasswordChange(GatewayTest):
    def call(self, gw, method, path, token=None, body=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        status, _, payload = gw.request(method, path, headers=headers,
                                        body=None if body is None else json.dumps(body))
        return status, (json.loads(payload) if payload.strip() else None)

    def login(self, gw, password):
        status, body = self.call(gw, "POST", "/api/admin/login", body={"password": password})
        self.assertEqual(status, 200, body)
        return body["token"]

    def test_a_token_from_before_a_change_no_longer_works_even_after_a_restart(self):
        gw = self.gateway({"admin": {"secret": SECRET, "password": PASSWORD}})
        gw.start()
        gw.wait_http()
        before = self.login(gw, PASSWORD)
        self.assertEqual(self.call(gw, "GET", "/api/admin/sessions", before)[0], 200)
        held = ns_python(gw.ns, WS_HELD, before)  # a dashboard's live socket, open across the change
        self.assertEqual(held.stdout.readline().strip(), "101")
        self.assertEqual(self.call(gw, "POST", "/api/admin/change-password", before,
                                   {"current": PASSWORD, "new": "changed-Pw-7"}),
                         (200, {"success": "true"}))
        refused = (401, {"error": "invalid or expired token"})
        self.assertEqual(self.call(gw, "GET", "/api/admin/sessions", before), refused)
        self.assertEqual(ws_handshake(gw, before), "401 invalid token")
        out, _ = held.communicate(timeout=20)
        self.assertEqual(out.strip(), "closed")
        after = self.login(gw, "changed-Pw-7")
        self.assertEqual(self.call(gw, "GET", "/api/admin/sessions", after)[0], 200)
        self.assertEqual(ws_handshake(gw, after), "101")

        self.assertEqual(gw.stop(), 0)
        gw.start()
        gw.wait_http()
        self.assertEqual(self.call(gw, "GET", "/api/admin/sessions", before), refused)
        self.assertEqual(self.call(gw, "GET", "/api/admin/sessions", after)[0], 200)


# The first answer to an admin websocket handshake: "101", or the status and body of a refusal.
WS_HANDSHAKE = r"""
import socket, sys
s = socket.create_connection(("127.0.0.1", 3000), timeout=5)
s.sendall(("GET /ws/admin?token=" + sys.argv[1] + " HTTP/1.1\r\nHost: gw\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
data = b""
while b"\r\n\r\n" not in data:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
head, _, body = data.partition(b"\r\n\r\n")
status = head.split(b" ")[1].decode()
if status != "101":
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    while len(body) < length:
        body += s.recv(4096)
    status += " " + body.decode().strip()
print(status)
"""


# Opens an admin websocket, prints "101", then waits for the server to end it ("closed").
WS_HELD = WS_HANDSHAKE.replace("print(status)", """print(status, flush=True)
s.settimeout(15)
try:
    while s.recv(4096):
        pass
    print("closed")
except socket.timeout:
    print("still open")
""")


def ws_handshake(gw, token):
    p = ns_python(gw.ns, WS_HANDSHAKE, token)
    out, err = p.communicate(timeout=20)
    assert p.returncode == 0, err
    return out.strip()
