"""RADIUS against the real daemon with FreeRADIUS's own client (radclient, freeradius-utils):
authentication of subscribers, accounting rows, wrong secrets, malformed datagrams, the run-time
switch, and a port that is already taken at start."""

import datetime
import json
import socket
import sqlite3
import subprocess
import time
import unittest

from harness import Gateway, GatewayTest, sign_token

SECRET = "radius-it-secret"
ADMIN_KEY = "radius-it-admin-key"
CONFIG = {"admin": {"secret": ADMIN_KEY}, "radius": {"enabled": True, "sharedSecret": SECRET}}


def db_time(delta):
    t = datetime.datetime.now(datetime.timezone.utc) + delta
    return t.strftime("%Y-%m-%d %H:%M:%S+00:00")


def add_subscriber(gw, name, password, expires_in=datetime.timedelta(days=30), active=True, ip=""):
    with sqlite3.connect(gw.db_path, timeout=10) as db:
        db.execute("INSERT INTO subscribers (username, password, expires_at, is_active, assigned_ip, created_at, "
                   "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   (name, password, db_time(expires_in), 1 if active else 0, ip, db_time(datetime.timedelta()),
                    db_time(datetime.timedelta())))


def radclient(gw, kind, attrs, secret=SECRET, port=None, retries=1, timeout=2):
    """Runs radclient in the gateway's namespace; returns its output (stdout and stderr)."""
    port = port or (1812 if kind == "auth" else 1813)
    line = ",".join(f"{k}={v}" for k, v in attrs.items())
    res = gw.ns.run("radclient", "-x", "-r", str(retries), "-t", str(timeout), f"127.0.0.1:{port}", kind, secret,
                    input=line + "\n", check=False)
    return res.stdout + res.stderr


def udp_ask(gw, payload, port, wait=0.5):
    """Sends one datagram from inside the namespace; returns the answer's bytes or b""."""
    code = ("import socket,sys\n"
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(%r)\n"
            "s.sendto(bytes.fromhex(sys.argv[1]),('127.0.0.1',%d))\n"
            "try: sys.stdout.write(s.recv(4096).hex())\n"
            "except socket.timeout: pass\n") % (wait, port)
    return bytes.fromhex(gw.ns.run("python3", "-c", code, payload.hex()).stdout)


class RadiusWithRadclient(GatewayTest):
    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway(CONFIG)
        cls.gw.start()
        cls.gw.wait_http()
        cls.gw.wait_for("radius: server started")
        add_subscriber(cls.gw, "alice", "alice-pw", ip="10.64.0.9")
        add_subscriber(cls.gw, "noip", "noip-pw")
        add_subscriber(cls.gw, "expired", "expired-pw", expires_in=-datetime.timedelta(minutes=1))
        add_subscriber(cls.gw, "inactive", "inactive-pw", active=False)
        add_subscriber(cls.gw, "blank", "")
        cls.auth = {"Authorization": "Bearer " + sign_token(ADMIN_KEY)}

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()

    def api(self, method, path, body=None):
        status, _, payload = self.gw.request(method, path, headers=self.auth, body=body)
        return status, json.loads(payload) if payload else None

    def stats(self):
        status, body = self.api("GET", "/api/admin/radius/status")
        self.assertEqual(status, 200)
        return body

    def test_accept_carries_address_and_session_timeout(self):
        out = radclient(self.gw, "auth", {"User-Name": "alice", "User-Password": "alice-pw"})
        self.assertIn("Received Access-Accept", out)
        self.assertIn("Framed-IP-Address = 10.64.0.9", out)
        timeout = int(out.split("Session-Timeout = ")[1].split()[0])
        self.assertTrue(29 * 86400 < timeout <= 30 * 86400, timeout)
        out = radclient(self.gw, "auth", {"User-Name": "noip", "User-Password": "noip-pw"})
        self.assertIn("Received Access-Accept", out)
        self.assertNotIn("Framed-IP-Address", out)
        # radclient checks a Message-Authenticator it is sent; one it sends is checked by us
        out = radclient(self.gw, "auth", {"User-Name": "alice", "User-Password": "alice-pw",
                                          "Message-Authenticator": "0x00"})
        self.assertIn("Received Access-Accept", out)
        self.assertIn("Message-Authenticator", out)
        self.assertNotIn("alice-pw", "\n".join(self.gw.stdout_lines + self.gw.stderr_lines))

    def test_rejects(self):
        cases = [("alice", "wrong"), ("alice", "alice-p"), ("expired", "expired-pw"),
                 ("inactive", "inactive-pw"), ("nobody", "x"), ("blank", "x")]
        before = self.stats()["authReject"]
        for user, password in cases:
            with self.subTest(user=user, password=password):
                out = radclient(self.gw, "auth", {"User-Name": user, "User-Password": password})
                self.assertIn("Received Access-Reject", out)
                self.assertNotIn("Framed-IP-Address", out)
        # a subscriber without a password is not let in without one either
        out = radclient(self.gw, "auth", {"User-Name": "blank"})
        self.assertIn("Received Access-Reject", out)
        self.assertEqual(self.stats()["authReject"], before + len(cases) + 1)

    def test_accounting_start_interim_stop(self):
        session = "it-" + str(time.time_ns())
        base = {"User-Name": "alice", "Acct-Session-Id": session, "NAS-IP-Address": "127.0.0.1",
                "Framed-IP-Address": "10.64.0.9"}
        before = self.stats()["acctRecords"]
        for kind, extra in [("Start", {}),
                            ("Interim-Update", {"Acct-Input-Octets": 1000, "Acct-Output-Octets": 5000,
                                                "Acct-Session-Time": 60}),
                            ("Stop", {"Acct-Input-Octets": 4294967295, "Acct-Output-Octets": 9000,
                                      "Acct-Session-Time": 120, "Acct-Terminate-Cause": "User-Request"})]:
            out = radclient(self.gw, "acct", {**base, "Acct-Status-Type": kind, **extra})
            self.assertIn("Received Accounting-Response", out, kind)
        self.assertEqual(self.stats()["acctRecords"], before + 3)
        status, body = self.api("GET", "/api/admin/radius/accounting?limit=200")
        self.assertEqual(status, 200)
        rows = [r for r in body["records"] if r["sessionId"] == session]
        self.assertEqual([r["acctStatusType"] for r in rows], ["Stop", "Interim-Update", "Start"])
        with sqlite3.connect(self.gw.db_path, timeout=10) as db:
            alice_id = db.execute("SELECT id FROM subscribers WHERE username = 'alice'").fetchone()[0]
        stop, interim, start = rows
        for r in rows:
            self.assertEqual(r["subscriberId"], alice_id)
            self.assertEqual(r["username"], "alice")
            self.assertEqual(r["nasIpAddress"], "127.0.0.1")
            self.assertEqual(r["framedIpAddress"], "10.64.0.9")
        self.assertEqual((start["inputOctets"], start["terminateCause"]), (0, ""))
        self.assertEqual((interim["inputOctets"], interim["outputOctets"], interim["sessionTime"]), (1000, 5000, 60))
        self.assertEqual((stop["inputOctets"], stop["sessionTime"], stop["terminateCause"]), (4294967295, 120, "1"))
        # an unknown name is still recorded, with subscriber 0
        out = radclient(self.gw, "acct", {"User-Name": "stranger", "Acct-Status-Type": "Start",
                                          "Acct-Session-Id": session + "-x"})
        self.assertIn("Received Accounting-Response", out)
        _, body = self.api("GET", "/api/admin/radius/accounting?limit=1")
        self.assertEqual((body["records"][0]["username"], body["records"][0]["subscriberId"]), ("stranger", 0))

    def test_wrong_secret_is_never_accepted(self):
        before = self.stats()
        # Access-Request: the password decodes to something else, and radclient cannot verify our answer
        out = radclient(self.gw, "auth", {"User-Name": "alice", "User-Password": "alice-pw"}, secret="guessed")
        self.assertNotIn("Received Access-Accept", out)
        # signed with the wrong secret: dropped without an answer
        out = radclient(self.gw, "auth", {"User-Name": "alice", "User-Password": "alice-pw",
                                          "Message-Authenticator": "0x00"}, secret="guessed")
        self.assertNotIn("Received", out)
        out = radclient(self.gw, "acct", {"User-Name": "alice", "Acct-Status-Type": "Start"}, secret="guessed")
        self.assertNotIn("Received", out)
        after = self.stats()
        self.assertEqual(after["authSuccess"], before["authSuccess"])
        self.assertEqual(after["acctRecords"], before["acctRecords"])

    def test_malformed_datagrams_get_no_answer(self):
        # short, Length below 20 or past the datagram, attribute length 0, 1 or past the end,
        # a code a server never receives, an Accounting-Request with a wrong authenticator
        bad = [b"", b"\x01", bytes([1, 1, 0, 19]) + bytes(16), bytes([1, 1, 0, 40]) + bytes(16),
               bytes([1, 1, 0, 22]) + bytes(16) + b"\x01\x00", bytes([1, 1, 0, 22]) + bytes(16) + b"\x02\x01",
               bytes([1, 1, 0, 26]) + bytes(16) + b"\x02\x06abcd", bytes([2, 1, 0, 20]) + bytes(16),
               bytes([4, 1, 0, 20]) + bytes(16)]
        before = self.stats()
        for payload in bad:
            for port in (1812, 1813):
                with self.subTest(payload=payload.hex(), port=port):
                    self.assertEqual(udp_ask(self.gw, payload, port, wait=0.3), b"")
        # a well-formed Access-Request on the accounting port is no accounting
        self.assertEqual(udp_ask(self.gw, bytes([1, 1, 0, 20]) + bytes(16), 1813, wait=0.3), b"")
        after = self.stats()
        for key in ("authSuccess", "authReject", "acctRecords"):
            self.assertEqual(after[key], before[key], key)
        # still answering
        out = radclient(self.gw, "auth", {"User-Name": "alice", "User-Password": "alice-pw"})
        self.assertIn("Received Access-Accept", out)


class RadiusSwitch(GatewayTest):
    def test_toggle_off_and_on_at_run_time(self):
        gw = self.gateway(CONFIG)
        gw.start()
        gw.wait_http()
        gw.wait_for("radius: server started")
        add_subscriber(gw, "bob", "bob-pw")
        auth = {"Authorization": "Bearer " + sign_token(ADMIN_KEY)}
        status, _, body = gw.request("POST", "/api/admin/radius/toggle", headers=auth, body='{"enabled":false}')
        self.assertEqual((status, json.loads(body)), (200, {"success": "true"}))
        _, _, body = gw.request("GET", "/api/admin/radius/status", headers=auth)
        self.assertEqual(json.loads(body)["running"], False)
        self.assertEqual(json.loads(body)["enabled"], False)
        self.assertNotIn("Received", radclient(gw, "auth", {"User-Name": "bob", "User-Password": "bob-pw"},
                                               retries=1, timeout=1))
        with open(gw.config_path) as f:
            self.assertFalse(json.load(f)["radius"]["enabled"])

        status, _, body = gw.request("POST", "/api/admin/radius/toggle", headers=auth, body='{"enabled":true}')
        self.assertEqual(status, 200)
        out = ""
        for _ in range(20):  # the listener binds right after the answer
            out = radclient(gw, "auth", {"User-Name": "bob", "User-Password": "bob-pw"}, timeout=1)
            if "Received" in out:
                break
        self.assertIn("Received Access-Accept", out)
        status, _, body = gw.request("POST", "/api/admin/radius/toggle", headers=auth, body='{"enabled":true}')
        self.assertEqual((status, json.loads(body)), (500, {"error": "radius: already running"}))
        status, _, body = gw.request("POST", "/api/admin/radius/toggle", headers=auth, body='{"enabled":"on"}')
        self.assertEqual((status, json.loads(body)), (400, {"error": "invalid request"}))
        _, _, body = gw.request("GET", "/api/admin/radius/status", headers=auth)
        self.assertEqual(json.loads(body), {"available": True, "enabled": True, "running": True,
                                            "authSuccess": 1, "authReject": 0, "acctRecords": 0})
        self.assertEqual(gw.stop(), 0)
        self.assertEqual(len(gw.find("radius: server stopped")), 2)

    def test_taken_port_is_logged_and_the_gateway_runs(self):
        gw = self.gateway(CONFIG)
        holder = subprocess.Popen(["ip", "netns", "exec", gw.ns.name, "python3", "-c",
                                   "import socket,sys,time\n"
                                   "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(('127.0.0.1',1812))\n"
                                   "print('bound', flush=True); time.sleep(120)"],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (holder.kill(), holder.wait(), holder.stdout.close()))
        self.assertEqual(holder.stdout.readline().strip(), "bound")
        gw.start()
        gw.wait_http()
        err = gw.wait_for("radius: auth server error")
        self.assertIn("address already in use", err["error"].lower())
        self.assertIn("Received Accounting-Response",
                      radclient(gw, "acct", {"User-Name": "x", "Acct-Status-Type": "Start"}))
        self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
