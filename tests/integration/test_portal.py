"""The captive portal and the chat against the real daemon in the lab: captured devices land on
the gateway's page through the firewall's redirect to port 80, probes answer by admission, a
PPPoE subscriber on a point-to-point link (no MAC address) sees its plan and usage, and chat
travels between a device's page and the operator's dashboard over the websockets."""

import datetime
import json
import os
import shutil
import sqlite3
import subprocess
import time

from harness import SOURCE_DIR, Lab, LabTest, Netns, db_time, sign_token

SECRET = "portal-it-secret"
CONFIG = {
    "network": {"wan": {"interface": "eth0"}, "lan": {"interface": "eth1", "ip": Lab.LAN_GW}},
    "bandwidth": {"globalDownKbps": 50000, "defaultUpKbps": 5000},
    "admin": {"secret": SECRET},
    "portal": {"title": "Barangay <WiFi>", "announcement": "Maintenance tonight",
               "theme": {"accent": "#ff5500", "backgroundImage": "bg.jpg"}},
}
APPLE_SUCCESS = b"<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>"
SUBSCRIBER_IP = "10.0.1.10"
PPP_LOCAL = "10.0.1.1"

# A point-to-point link like a PPP one: two TUN devices, one in each namespace, joined by this
# process. TUN devices carry no link-layer address, so the gateway cannot learn a MAC for the peer.
TUN_LINK = r"""
import ctypes, fcntl, os, select, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET, TUNSETIFF, IFF_TUN, IFF_NO_PI = 0x40000000, 0x400454ca, 0x0001, 0x1000

def tun_in(netns, name):
    ns = os.open("/run/netns/" + netns, os.O_RDONLY)
    if libc.setns(ns, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns " + netns)
    os.close(ns)
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd

a, b = tun_in(sys.argv[1], sys.argv[2]), tun_in(sys.argv[3], sys.argv[4])
print("ready", flush=True)
peer = {a: b, b: a}
while True:
    for fd in select.select([a, b], [], [])[0]:
        packet = os.read(fd, 65536)
        try:
            os.write(peer[fd], packet)
        except OSError:  # the other end is not up yet
            pass
"""

# Connects, says so, then prints every message for a while as JSON lines.
LISTENER = """
import asyncio, json, sys
import websockets

async def main(url, seconds, protocols):
    kw = {"subprotocols": protocols} if protocols else {}
    async with websockets.connect(url, open_timeout=10, **kw) as ws:
        print("connected", flush=True)
        loop = asyncio.get_running_loop()
        end = loop.time() + seconds
        while (left := end - loop.time()) > 0:
            try:
                print(json.dumps(await asyncio.wait_for(ws.recv(), left)), flush=True)
            except asyncio.TimeoutError:
                break

asyncio.run(main(sys.argv[1], float(sys.argv[2]), sys.argv[3:]))
"""


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def http(ns, url, method="GET", body=None, follow=False):
    """One request with curl from a namespace: (status, headers, body text)."""
    cmd = ["curl", "-sS", "-D", "-", "--max-time", "10", "-X", method]
    if follow:
        cmd.append("-L")
    if body is not None:
        cmd += ["-H", "Content-Type: application/json", "--data-binary", body]
    out = ns.run(*cmd, url, check=False)
    if out.returncode != 0:
        raise AssertionError(f"curl {method} {url}: {out.stderr}")
    # Headers come first (line ends already turned into "\n"); with -L one block per hop.
    blocks = out.stdout.split("\n\n")
    i = 0
    while i + 1 < len(blocks) and blocks[i + 1].startswith("HTTP/"):
        i += 1
    head, payload = blocks[i], "\n\n".join(blocks[i + 1:])
    lines = head.split("\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return int(lines[0].split()[1]), headers, payload


class PortalInTheLab(LabTest):
    def setUp(self):
        self.lab_ = self.lab(CONFIG)
        self.gw = self.lab_.gateway
        shutil.copytree(os.path.join(SOURCE_DIR, "dist", "web"), self.gw.opt("web"))
        # Start once so the daemon creates its tables, then seed them.
        self.gw.start(no_cake=True)
        self.gw.wait_for("database migrated")
        self.assertEqual(self.gw.stop(), 0, self.gw.log_text())
        self.sql("INSERT OR REPLACE INTO settings (key, value, category) VALUES ('first_boot_complete', 'true', 'system')")

    def sql(self, statement, params=()):
        con = sqlite3.connect(self.gw.db_path)
        cur = con.execute(statement, params)
        con.commit()
        rowid = cur.lastrowid
        con.close()
        return rowid

    def seed_session(self, mac, ip, secs):
        client = self.sql("INSERT INTO clients (mac, ip_address) VALUES (?, ?)", (mac, ip))
        self.sql("INSERT INTO sessions (client_id, mac, ip_address, type, started_at, expires_at, remaining_secs,"
                 " data_limit_bytes, is_active, is_paused) VALUES (?, ?, ?, 'coin', ?, ?, ?, 0, 1, 0)",
                 (client, mac, ip, db_time(now()), db_time(now() + datetime.timedelta(seconds=secs)), secs))

    def start(self):
        self.gw.start(no_cake=True)
        self.gw.wait_http(timeout=30)

    def wait_log(self, *parts, timeout=30):
        deadline = time.monotonic() + timeout
        while not any(all(p in line for p in parts) for line in list(self.gw.stderr_lines)):
            if time.monotonic() > deadline:
                raise AssertionError(f"no log line with {parts!r}:\n" + self.gw.log_text())
            time.sleep(0.2)

    def test_captured_devices_land_on_the_portal_and_probes_follow_admission(self):
        lab = self.lab_
        timed = lab.client
        stranger = lab.add_client("10.0.0.12")
        mac = timed.mac.upper()
        self.seed_session(mac, timed.ip, 15)
        self.start()

        # Any web address from a device that is not admitted: the firewall sends it to the
        # gateway's port 80, where the daemon answers with the portal.
        status, headers, page = http(stranger, f"http://{Lab.WAN_PEER}/")
        self.assertEqual(status, 200, page)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(headers["cache-control"], "no-store")
        self.assertIn("<title>Barangay &lt;WiFi&gt;</title>", page)
        self.assertIn("Maintenance tonight", page)
        self.assertIn('url("/theme/bg.jpg")', page)
        self.assertIn("--accent: #ff5500;", page)
        self.assertIn(f'data-mac="{stranger.mac.upper()}"', page)
        for path in ("/generate_204", "/hotspot-detect.html", "/connecttest.txt", "/success.txt"):
            with self.subTest(path=path):
                status, headers, _ = http(stranger, f"http://{Lab.WAN_PEER}{path}")
                self.assertEqual(status, 302)
                self.assertEqual(headers["location"], f"http://{Lab.LAN_GW}/")
        # Any other page of any other site leads to the portal too; the gateway's own
        # address keeps its plain 404 for pages it does not have.
        status, headers, _ = http(stranger, f"http://{Lab.WAN_PEER}/news/today.html?x=1")
        self.assertEqual((status, headers["location"]), (302, f"http://{Lab.LAN_GW}/"))
        self.assertEqual(http(stranger, f"http://{Lab.LAN_GW}/no-such-page")[0], 404)
        # What the operating system's sign-in window does: follow the redirect to the page.
        status, _, page = http(stranger, f"http://{Lab.WAN_PEER}/hotspot-detect.html", follow=True)
        self.assertEqual(status, 200)
        self.assertIn('id="chat-form"', page)

        # The device with a session gets the internet's answers.
        answers = [("/generate_204", 204, ""), ("/gen_204", 204, ""),
                   ("/hotspot-detect.html", 200, APPLE_SUCCESS.decode()),
                   ("/library/test/success.html", 200, APPLE_SUCCESS.decode()),
                   ("/connecttest.txt", 200, "Microsoft Connect Test"), ("/ncsi.txt", 200, "Microsoft NCSI"),
                   ("/canonical.html", 200, "success\n"), ("/success.txt", 200, "success\n")]
        for path, want_status, want_body in answers:
            with self.subTest(path=path):
                status, _, body = http(timed, f"http://{Lab.LAN_GW}{path}")
                self.assertEqual((status, body), (want_status, want_body))

        # When its time is up, the redirect again.
        self.wait_log("session_manager: session expired", f"mac={mac}", timeout=30)
        deadline = time.monotonic() + 10
        while http(timed, f"http://{Lab.LAN_GW}/generate_204")[0] != 302:
            self.assertLess(time.monotonic(), deadline, "probe still admitted after the session ended")
            time.sleep(0.2)
        status, headers, _ = http(timed, f"http://{Lab.WAN_PEER}/generate_204")
        self.assertEqual((status, headers["location"]), (302, f"http://{Lab.LAN_GW}/"))
        self.assertEqual(self.gw.stop(), 0)

    def test_pppoe_subscriber_without_a_mac_sees_its_plan_and_usage(self):
        lab = self.lab_
        sub_ns = Netns("sub")
        self.addCleanup(sub_ns.close)
        link = subprocess.Popen(["/usr/bin/python3", "-c", TUN_LINK, lab.gw.name, "ppp0", sub_ns.name, "ppp0"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lab._procs.append(link)
        self.addCleanup(link.stderr.close)
        self.addCleanup(link.stdout.close)
        self.assertEqual(link.stdout.readline().strip(), "ready", link.stderr.read() if link.poll() else "")
        lab.gw.run("ip", "addr", "add", PPP_LOCAL, "peer", SUBSCRIBER_IP, "dev", "ppp0")
        lab.gw.run("ip", "link", "set", "ppp0", "up")
        sub_ns.run("ip", "addr", "add", SUBSCRIBER_IP, "peer", PPP_LOCAL, "dev", "ppp0")
        sub_ns.run("ip", "link", "set", "ppp0", "up")

        expires = now() + datetime.timedelta(days=10, hours=1)
        sub_id = self.sql(
            "INSERT INTO subscribers (username, password, plan_name, speed_up_kbps, speed_down_kbps, expires_at,"
            " is_active, assigned_ip, ppp_interface, vlan_id) VALUES ('juan', 'pppsecret', 'Fiber <10>', 1500, 10240,"
            " ?, 1, ?, 'ppp0', 0)", (db_time(expires), SUBSCRIBER_IP))
        t0 = now()
        acct = ("INSERT INTO radius_acct_records (subscriber_id, username, session_id, acct_status_type, input_octets,"
                " output_octets, timestamp) VALUES (?, 'juan', ?, ?, ?, ?, ?)")
        self.sql(acct, (sub_id, "old", "Start", 0, 0, db_time(t0 - datetime.timedelta(days=2))))
        self.sql(acct, (sub_id, "old", "Stop", 777, 777, db_time(t0 - datetime.timedelta(days=1))))
        self.sql(acct, (sub_id, "cur", "Start", 0, 0, db_time(t0 - datetime.timedelta(hours=2))))
        self.sql(acct, (sub_id, "cur", "Interim-Update", 1572864, 2147483648, db_time(t0 - datetime.timedelta(hours=1))))
        self.start()

        base = f"http://{PPP_LOCAL}"
        status, _, body = http(sub_ns, base + "/generate_204")
        self.assertEqual(status, 204, body)
        self.assertEqual(lab.gw.run("ip", "neigh", "show", SUBSCRIBER_IP).stdout.strip(), "")

        status, _, page = http(sub_ns, base + "/")
        self.assertEqual(status, 200, page)
        self.assertIn("Fiber &lt;10&gt;", page)
        for shown in (">10.0<", ">1.5<", ">10<", ">2.00 GB<", ">1.5 MB<", expires.astimezone().strftime("%B")):
            self.assertIn(shown, page)
        self.assertNotIn("pppsecret", page)
        self.assertNotIn('id="chat-form"', page)  # chat needs the device's MAC

        status, _, body = http(sub_ns, base + "/api/portal/session")
        self.assertEqual(status, 200)
        self.assertIn("Fiber \\u003c10\\u003e", body)
        s = json.loads(body)
        self.assertEqual(list(s), ["connected", "subscriber", "speedDownMbps", "speedUpMbps", "expiresFormatted",
                                   "daysRemaining", "dataUsage"])
        self.assertEqual((s["connected"], s["subscriber"]["username"], s["subscriber"]["password"]), (True, "juan", ""))
        self.assertEqual((s["speedDownMbps"], s["speedUpMbps"], s["daysRemaining"]), ("10.0", "1.5", 10))
        self.assertEqual(s["dataUsage"], {"download": 2147483648, "upload": 1572864,
                                          "downloadText": "2.00 GB", "uploadText": "1.5 MB"})

        # A LAN device that is no subscriber.
        status, _, body = http(lab.client, f"http://{Lab.LAN_GW}/api/portal/session")
        self.assertEqual((status, body), (200, '{"subscriber":null,"connected":false}\n'))

        # The link goes down: no longer admitted.
        self.sql("UPDATE subscribers SET ppp_interface = '', assigned_ip = '' WHERE id = ?", (sub_id,))
        status, headers, _ = http(sub_ns, base + "/generate_204")
        self.assertEqual((status, headers["location"]), (302, f"http://{Lab.LAN_GW}/"))
        self.assertEqual(json.loads(http(sub_ns, base + "/api/portal/session")[2])["connected"], False)
        self.assertEqual(self.gw.stop(), 0)

    def test_chat_between_a_device_and_the_operator(self):
        lab = self.lab_
        device, neighbour = lab.client, lab.add_client("10.0.0.11")
        mac = device.mac.upper()
        self.start()
        token = sign_token(SECRET)
        auth = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}

        def listen(ns, url, protocols=()):
            p = subprocess.Popen(["ip", "netns", "exec", ns.name, "/usr/bin/python3", "-c", LISTENER, url, "6",
                                  *protocols], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.addCleanup(p.kill)
            self.assertEqual(p.stdout.readline().strip(), "connected", p.stderr.read() if p.poll() else "")
            return p

        def events(p):
            out, err = p.communicate(timeout=30)
            self.assertEqual(p.returncode, 0, err)
            return [json.loads(json.loads(line)) for line in out.splitlines()]

        admin = listen(lab.gw, "ws://127.0.0.1:3000/ws/admin", ("access_token", token))
        mine = listen(device, f"ws://{Lab.LAN_GW}:3000/ws/portal")
        theirs = listen(neighbour, f"ws://{Lab.LAN_GW}:3000/ws/portal")

        portal_chat = f"http://{Lab.LAN_GW}:3000/api/portal/chat"
        markup = '<img src=x onerror="alert(1)"> & <b>help</b>'
        sent = [markup, "a" * 500, "é" * 200]
        for text in sent:
            status, _, body = http(device, portal_chat, "POST", json.dumps({"message": text}))
            self.assertEqual(status, 201, body)
            self.assertEqual(json.loads(body)["sender"], "client")
        status, _, body = http(device, portal_chat, "POST", json.dumps({"message": "a" * 501}))
        self.assertEqual((status, json.loads(body)), (400, {"error": "message exceeds 500 character limit"}))

        status, _, body = self.gw.request("POST", f"/api/admin/chat/{mac}", auth, json.dumps({"message": "on our way"}))
        self.assertEqual(status, 201, body)
        reply = json.loads(body)
        status, _, body = self.gw.request("GET", "/api/admin/chat/unread", auth)
        self.assertEqual((status, json.loads(body)), (200, {"unreadCount": 3}))

        # Markup comes back as text, escaped in the JSON.
        status, _, body = http(device, portal_chat)
        self.assertEqual(status, 200)
        self.assertNotIn("<", body)
        self.assertIn("\\u003cb\\u003ehelp\\u003c/b\\u003e", body)
        history = json.loads(body)
        self.assertEqual([m["message"] for m in history], ["on our way"] + sent[::-1])
        self.assertEqual(json.loads(http(neighbour, portal_chat)[2]), [])

        admin_chat = [e["data"] for e in events(admin) if e["event"] == "chat:message"]
        self.assertEqual([(d["sender"], d["clientMac"], d["message"]) for d in admin_chat],
                         [("client", mac, text) for text in sent])
        mine_chat = [e["data"] for e in events(mine) if e["event"] == "chat:message"]
        self.assertEqual(len(mine_chat), 1, mine_chat)
        self.assertEqual({k: mine_chat[0][k] for k in ("id", "sender", "message", "clientMac")},
                         {"id": reply["id"], "sender": "operator", "message": "on our way", "clientMac": mac})
        self.assertEqual([e for e in events(theirs) if e["event"] == "chat:message"], [])

        status, _, body = self.gw.request("POST", f"/api/admin/chat/{mac}/read", auth)
        self.assertEqual((status, body), (200, b'{"success":"true"}\n'))
        self.assertEqual(json.loads(self.gw.request("GET", "/api/admin/chat/unread", auth)[2]), {"unreadCount": 0})
        self.assertEqual(self.gw.stop(), 0)

    def test_chat_flood_is_cut_at_the_device_and_a_conversation_can_be_deleted(self):
        lab = self.lab_
        device, neighbour = lab.client, lab.add_client("10.0.0.11")
        mac = device.mac.upper()
        self.start()
        auth = {"Authorization": "Bearer " + sign_token(SECRET)}
        portal_chat = f"http://{Lab.LAN_GW}:3000/api/portal/chat"

        # As fast as one device can: ten a minute are taken, the rest refused with a reason.
        flood = device.run("sh", "-c", 'for i in $(seq 40); do curl -sS -o /dev/null -w "%{http_code}\\n" '
                           '--max-time 5 -H "Content-Type: application/json" --data-binary "{\\"message\\":\\"spam $i\\"}" '
                           f'{portal_chat}; done').stdout.split()
        self.assertEqual(flood, ["201"] * 10 + ["429"] * 30)
        status, _, body = http(device, portal_chat, "POST", json.dumps({"message": "one more"}))
        self.assertEqual((status, json.loads(body)),
                         (429, {"error": "too many messages: please wait a minute before sending more"}))
        stored = json.loads(self.gw.request("GET", f"/api/admin/chat/{mac}?limit=200", auth)[2])
        self.assertEqual([m["message"] for m in stored], [f"spam {i}" for i in range(10, 0, -1)])
        # Another device is not held back by it.
        self.assertEqual(http(neighbour, portal_chat, "POST", json.dumps({"message": "hello"}))[0], 201)

        # The operator deletes the flood; the other conversation stays.
        status, _, body = self.gw.request("DELETE", f"/api/admin/chat/{mac}", auth)
        self.assertEqual((status, json.loads(body)), (200, {"success": "true", "deleted": 10}))
        self.assertEqual(json.loads(self.gw.request("GET", f"/api/admin/chat/{mac}", auth)[2]), [])
        self.assertEqual(len(json.loads(http(neighbour, portal_chat)[2])), 1)
        self.assertEqual(self.gw.request("DELETE", f"/api/admin/chat/{mac}")[0], 401)
        self.assertEqual(self.gw.stop(), 0)


if __name__ == "__main__":
    import unittest
    unittest.main()
