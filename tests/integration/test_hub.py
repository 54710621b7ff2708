"""Live updates over websockets against the real daemon: the dashboard's admin connection gets
every session's ticks, a device's portal page gets only its own, and the admin route checks its
token before the handshake."""

import base64
import hashlib
import hmac
import json
import os
import subprocess
import time

from harness import Lab, LabTest, seed_session, seed_sessions

SECRET = "hub-it-secret"
CONFIG = {
    "network": {"wan": {"interface": "eth0"}, "lan": {"interface": "eth1", "ip": Lab.LAN_GW}},
    "bandwidth": {"globalDownKbps": 50000, "defaultUpKbps": 5000},
    "admin": {"secret": SECRET},
}
PORT = 3000

# Runs in a namespace: connects, collects messages for a while and prints them as JSON lines.
LISTENER = """
import asyncio, json, sys
import websockets

async def main(url, protocols, seconds):
    kw = {"subprotocols": protocols} if protocols else {}
    async with websockets.connect(url, open_timeout=10, **kw) as ws:
        print(json.dumps({"subprotocol": ws.subprotocol}), flush=True)
        loop = asyncio.get_running_loop()
        end = loop.time() + seconds
        while (left := end - loop.time()) > 0:
            try:
                msg = await asyncio.wait_for(ws.recv(), left)
            except asyncio.TimeoutError:
                break
            print(json.dumps({"message": msg}), flush=True)

asyncio.run(main(sys.argv[1], [p for p in sys.argv[3:]], float(sys.argv[2])))
"""


# A reader on a slow link: a tiny receive buffer, and it stops reading for a second at a time,
# then catches up for a second (a thousand frames wait each pause, far past any small per-client
# queue; a shorter catch-up leaves a Python reader behind the daemon on a loaded machine). Prints [mac, remainingSecs] of every tick as JSON lines; fails if the
# server closes the connection.
SLOW_LISTENER = """
import asyncio, json, socket, sys
import websockets

async def main(host, port, token, seconds):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect((host, int(port)))
    async with websockets.connect(f"ws://{host}:{port}/ws/admin", sock=sock, open_timeout=10, max_queue=4,
                                  subprotocols=["access_token", token]) as ws:
        loop = asyncio.get_running_loop()
        end = loop.time() + seconds
        while loop.time() < end:
            await asyncio.sleep(1.0)
            catch_up = loop.time() + 1.0
            while (left := catch_up - loop.time()) > 0:
                try:
                    msg = json.loads(await asyncio.wait_for(ws.recv(), left))
                except asyncio.TimeoutError:
                    break
                if msg["event"] == "session:tick":
                    print(json.dumps([msg["data"]["mac"], msg["data"]["remainingSecs"]]))

asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])))
"""


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def admin_token(secret, subject="admin"):
    now = int(time.time())
    header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    claims = b64url(json.dumps({"sub": subject, "iat": now, "exp": now + 86400}).encode())
    signing = f"{header}.{claims}".encode()
    sig = hmac.new(secret.encode(), signing, hashlib.sha256).digest()
    return f"{header}.{claims}.{b64url(sig)}"


def wait_port(ns, host, timeout=20):
    deadline = time.monotonic() + timeout
    while ns.run("bash", "-c", f"exec 3<>/dev/tcp/{host}/{PORT}", check=False).returncode:
        if time.monotonic() > deadline:
            raise AssertionError(f"nothing listens on {host}:{PORT}")
        time.sleep(0.2)


def listen(ns, url, seconds, protocols=()):
    return subprocess.Popen(["ip", "netns", "exec", ns.name, "/usr/bin/python3", "-c", LISTENER, url, str(seconds),
                             *protocols], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def collected(proc):
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    lines = [json.loads(line) for line in out.splitlines()]
    return lines[0]["subprotocol"], [json.loads(x["message"]) for x in lines[1:]]


class HubInTheLab(LabTest):
    def test_admin_gets_every_tick_and_a_portal_page_only_its_own(self):
        lab = self.lab(CONFIG)
        client = lab.client
        neighbour = lab.add_client("10.0.0.11")
        gw = lab.gateway
        gw.start(no_cake=True)
        gw.wait_for("database migrated")
        self.assertEqual(gw.stop(), 0, gw.log_text())
        seed_session(gw.db_path, client.mac.upper(), client.ip, 600)
        seed_session(gw.db_path, neighbour.mac.upper(), neighbour.ip, 600)
        gw.start(no_cake=True)
        wait_port(lab.gw, "127.0.0.1")

        token = admin_token(SECRET)
        admin = listen(lab.gw, f"ws://127.0.0.1:{PORT}/ws/admin", 4, ("access_token", token))
        portal = listen(client, f"ws://{Lab.LAN_GW}:{PORT}/ws/portal", 4)
        admin_protocol, admin_events = collected(admin)
        portal_protocol, portal_events = collected(portal)

        self.assertEqual(admin_protocol, "access_token")
        self.assertIsNone(portal_protocol)
        macs = {client.mac.upper(), neighbour.mac.upper()}
        admin_ticks = [e for e in admin_events if e["event"] == "session:tick"]
        self.assertEqual({e["data"]["mac"] for e in admin_ticks}, macs, admin_events)
        portal_ticks = [e for e in portal_events if e["event"] == "session:tick"]
        self.assertGreaterEqual(len(portal_ticks), 2, portal_events)
        self.assertEqual({e["data"]["mac"] for e in portal_events}, {client.mac.upper()})
        tick = portal_ticks[-1]
        self.assertEqual(list(tick), ["event", "data"])
        self.assertTrue(0 < tick["data"]["remainingSecs"] <= 600)

        def logged(*parts):
            return any(all(p in line for p in parts) for line in gw.stderr_lines)
        self.assertTrue(logged("ws: admin client connected"), gw.log_text())
        self.assertTrue(logged("ws: portal client connected", f"mac={client.mac.upper()}"), gw.log_text())
        self.assertNotIn(token, gw.log_text())

    def test_slow_admin_sees_every_one_of_a_thousand_sessions_each_second(self):
        lab = self.lab(CONFIG)
        gw = lab.gateway
        gw.start(no_cake=True)
        gw.wait_for("database migrated")
        self.assertEqual(gw.stop(), 0, gw.log_text())
        # ZZ_HUB_SESSIONS: fewer for a quick look on a slow machine (past 256 shows the old fault).
        count = int(os.environ.get("ZZ_HUB_SESSIONS", "1000"))
        macs = [f"02:00:00:00:{i >> 8:02X}:{i & 0xFF:02X}" for i in range(count)]
        seed_sessions(gw.db_path, [(mac, f"10.0.{4 + i // 250}.{i % 250 + 1}") for i, mac in enumerate(macs)],
                      3600)
        gw.start(no_cake=True)
        # Each restored session is admitted and shaped by host commands: that takes a while
        # (seconds a session on a busy machine).
        deadline = time.monotonic() + 120 + count
        while not any("session_manager: loaded sessions" in line for line in gw.stderr_lines):
            self.assertLess(time.monotonic(), deadline, gw.log_text()[-5000:])
            time.sleep(0.5)
        self.assertTrue(any(f"count={count}" in line for line in gw.stderr_lines if "loaded sessions" in line))
        wait_port(lab.gw, "127.0.0.1", timeout=120)

        seconds = 10
        proc = subprocess.Popen(["ip", "netns", "exec", lab.gw.name, "/usr/bin/python3", "-c", SLOW_LISTENER,
                                 "127.0.0.1", str(PORT), admin_token(SECRET), str(seconds)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err)  # still connected at the end

        seen = {}
        for line in out.splitlines():
            mac, remaining = json.loads(line)
            seen.setdefault(mac, []).append(remaining)
        self.assertEqual(set(seen), set(macs))
        for mac, values in seen.items():
            # One value a second; at most one replaced by the next when the queue fell behind.
            steps = [a - b for a, b in zip(values, values[1:])]
            self.assertTrue(all(1 <= d <= 2 for d in steps), (mac, values))
            self.assertGreaterEqual(values[0] - values[-1], seconds - 4, (mac, values))
        self.assertFalse(any("ws: failed to write to admin client" in line for line in gw.stderr_lines))
        self.assertFalse(any("event channel full" in line for line in gw.stderr_lines))
        self.assertEqual(gw.stop(), 0)

    def test_admin_route_refuses_missing_and_bad_tokens(self):
        lab = self.lab(CONFIG)
        gw = lab.gateway.start(no_cake=True)
        wait_port(lab.gw, "127.0.0.1")
        upgrade = ("-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13",
                   "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==")
        cases = [
            ("/ws/admin", (), "401 missing token"),
            ("/ws/admin?token=abc.def.ghi", (), "401 invalid token"),
            ("/ws/admin", ("-H", "Sec-WebSocket-Protocol: access_token, " + admin_token("another secret")),
             "401 invalid token"),
        ]
        for path, extra, want in cases:
            with self.subTest(path=path, extra=extra):
                out = lab.gw.run("curl", "-s", "--max-time", "5", "-w", " %{http_code}", *upgrade, *extra,
                                 f"http://127.0.0.1:{PORT}{path}", check=False).stdout
                body, _, code = out.rpartition(" ")
                self.assertEqual(f"{code} {body.strip()}", want)
        self.assertEqual(gw.stop(), 0)
